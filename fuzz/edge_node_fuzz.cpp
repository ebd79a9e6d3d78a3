// One edge node driven by the input: raw frames from a handful of peers, well-formed
// messages from them (welcomes, hellos, beats, sealed keys under the right link
// key, signed cards, ancestor lists, redirects, byes), ticks that move the clock,
// closed links, joins and a leave. After every step the node's bounds must hold and
// everything it sends must decode.
//
// Keeps nothing between inputs but the fixed peers, keys and cards.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "calls/edgenode.h"
#include "calls/testing/edgesim.h"
#include "calls/util.h"

namespace {

using namespace wxr::calls;
using edgewire::Msg;

constexpr const char* kMeeting = "fz";
constexpr std::size_t kPeers = 6;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  bool done() const { return n == 0; }
};

const util::Identity& root() {
  static const util::Identity id = util::Identity::from_seed(wxr::Bytes(32, 4));
  return id;
}

wxr::Secret<32> secret_of(std::uint8_t n) {
  wxr::ByteArray<32> s;
  s.fill(n);
  return wxr::Secret<32>(s);
}

struct Peer {
  std::string id;
  edgewire::Dh dh;
};

const std::array<Peer, kPeers>& peers() {
  static const auto all = [] {
    auto make = [](std::uint8_t n) {
      return Peer{util::hex(wxr::Bytes(32, n)), edgewire::Dh::from_secret(secret_of(n))};
    };
    return std::array<Peer, kPeers>{make(0x11), make(0x22), make(0x33),
                                    make(0x44), make(0x55), make(0x66)};
  }();
  return all;
}

const std::string& me() {
  static const std::string id = util::hex(wxr::Bytes(32, 0x77));
  return id;
}

const edgewire::Dh& my_dh() {
  static const auto dh = edgewire::Dh::from_secret(secret_of(0x77));
  return dh;
}

const edgewire::Card& card(std::uint8_t v) {
  static const auto cards = [] {
    std::vector<edgewire::Card> c;
    for (std::uint64_t i = 0; i < 4; ++i)
      c.push_back(testing::signed_card(root(), kMeeting, i, {"u"}));
    return c;
  }();
  return cards[v % cards.size()];
}

// An id: a peer, me, or one that is nobody.
std::string id_of(std::uint8_t b) {
  const std::size_t k = b % (kPeers + 2);
  if (k < kPeers) return peers()[k].id;
  return k == kPeers ? me() : util::hex(wxr::Bytes(32, b));
}

std::vector<std::string> ids(Input& in) {
  std::vector<std::string> out(in.byte() % 30);
  for (auto& s : out) s = id_of(in.byte());
  return out;
}

// The link key a peer would hold with the node, as parent (child first in the salt).
wxr::Secret<32> link_as_parent(const Peer& p) {
  const auto& mine = my_dh().public_key();
  return *p.dh.link_key(mine, mine, p.dh.public_key(), kMeeting);
}

Msg crafted(Input& in, const Peer& p) {
  const std::uint8_t kind = in.byte();
  const std::string d = util::b64(p.dh.public_key());
  switch (kind % 8) {
    case 0: {
      Msg::Welcome w;
      w.a = kind & 0x10;
      w.low = kind & 0x20;
      if (kind & 0x40) w.card = card(in.byte());
      w.d = d;
      w.keys = edgewire::seal_keys(link_as_parent(p), testing::sim_keys(in.byte() % 9, 8));
      w.up = ids(in);
      w.sb = ids(in);
      return w;
    }
    case 1:
      return Msg::Hello{d, in.byte(), bool(kind & 0x10), bool(kind & 0x20)};
    case 2:
      return Msg::Beat{bool(kind & 0x10), std::uint32_t(in.byte()) * 997};
    case 3: {
      const std::int64_t first = static_cast<std::int8_t>(in.byte());
      return Msg::Keys{edgewire::seal_keys(link_as_parent(p),
                                           testing::sim_keys(first, first + in.byte() % 10, 2))};
    }
    case 4:
      return Msg::Card{card(in.byte()), std::nullopt};
    case 5: {
      auto up = ids(in);
      return Msg::Up{ids(in), std::move(up)};
    }
    case 6:
      return Msg::Redirect{ids(in)};
    default:
      return Msg::Bye{};
  }
}

void check(edgenode::EdgeNode& node) {
  if (node.up().size() > edgenode::kMaxUp || node.sb().size() > edgenode::kMaxSb ||
      node.epochs() > edgenode::kMaxEpochs || node.child_count() > 16 + edge::kMaxAudioChildren) {
    __builtin_trap();
  }
  const auto parent = node.parent_id();
  if (parent && (*parent == me() || node.children().contains(*parent))) __builtin_trap();
  if (node.children().contains(me())) __builtin_trap();
  (void)node.state_bytes();
  for (const auto& out : node.drain()) {
    if (const auto* s = out.as<edgenode::EdgeOut::Send>()) {
      if (!Msg::decode(s->bytes, edgenode::kMaxFrame)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::uint8_t setup = in.byte();
  edgenode::EdgeConfig c;
  c.me = me();
  c.meeting = kMeeting;
  c.host_id = peers()[0].id;
  c.identity = "u";
  c.host_sig_pub = root().public_key();
  c.upload_kbps = 100.0 * in.byte() * in.byte();
  c.core = setup & 1;
  c.low = setup & 4;
  c.super_relay = setup & 8;
  c.metered = setup & 16;
  c.silent_ms = 200 + 10 * in.byte();
  edgenode::EdgeNode node(std::move(c), edgewire::Dh::from_secret(secret_of(0x77)));
  if (setup & 2) node.set_source(card(0), {}, testing::sim_keys(0, 2), ids(in));

  std::uint64_t now = 0;
  while (!in.done()) {
    const std::uint8_t op = in.byte();
    const Peer& p = peers()[in.byte() % kPeers];
    switch (op % 7) {
      case 0: {  // a raw frame
        wxr::Bytes frame(in.byte() * 8u);
        for (auto& b : frame) b = in.byte();
        if (!frame.empty()) frame[0] = edgewire::kKind;
        node.on_frame(now, p.id, frame);
        break;
      }
      case 1:
      case 2:
        node.on_frame(now, p.id, crafted(in, p).encode());
        break;
      case 3:
        now += 16u * in.byte();
        node.tick(now);
        break;
      case 4:
        node.link_closed(now, p.id);
        break;
      case 5:
        node.join(now, ids(in));
        break;
      default:
        if (op == 0xFF) node.leave();
        node.heard_from_parent(p.id, now);
        break;
    }
    check(node);
  }
  return 0;
}
