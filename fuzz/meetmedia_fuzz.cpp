// Meeting media on peer input. The first byte picks the target:
// - even: a fresh MeetMedia with receive keys, cards and a peer set installed and a
//   pinned front-end takes records [sender (1 byte)][length (2 bytes)][datagram];
//   every posted job is run and must send only datagrams of at most 1,174 bytes.
// - odd: one jitter buffer takes records [sequence number (4 bytes)]; what it
//   releases must come in sequence order, and it never holds more than 8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "calls/meetmedia.h"
#include "calls/testing/media_fakes.h"

namespace {

using namespace wxr;
using namespace wxr::calls;
using namespace wxr::calls::meetmedia;

class CheckingClient final : public MediaClient {
 public:
  bool meet_media_send(const PeerId&, ByteView d) override {
    if (d.size() > kMaxDatagram) __builtin_trap();
    return true;
  }
  bool media_send(const PeerId&, ByteView) override { __builtin_trap(); }
};

PeerId peer(std::uint8_t i) {
  PeerId p;
  p.fill(static_cast<std::uint8_t>(0x10 + i));
  return p;
}

OriginId origin(std::uint8_t i) {
  OriginId o;
  o.fill(static_cast<std::uint8_t>(0x10 + i));
  return o;
}

struct World {
  runtime::Runtime rt{"fuzz-mm"};
  testing::FrontEnd fe;
  std::vector<util::Identity> ids;
  World() {
    for (std::uint8_t i = 0; i < 4; ++i) ids.push_back(util::Identity::from_seed(Bytes(32, i)));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void fuzz_media(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  auto poster = std::make_shared<testing::RecordingPoster>();
  auto opened = MeetMedia::open(w.rt.executor(), poster, peer(9), nullptr);
  if (!opened) return;
  const std::shared_ptr<MeetMedia> m = *opened;
  PeerSet peers;
  std::vector<RxKey> keys;
  mediasig::MediaCard cards;
  for (std::uint8_t i = 0; i < 4; ++i) {
    peers[peer(i)] =
        Nbr{.tiles = std::nullopt, .max_layer = static_cast<std::uint8_t>(i), .audio = i != 1};
    keys.push_back({origin(i), Bytes(16, i), std::uint64_t{i} << 8});
    if (i < 3) cards.put(origin(i), mediasig::Card{i, w.ids[i].public_key()});
  }
  m->set_peers(peers);
  m->set_rx_keys(keys);
  m->set_card(cards);
  w.fe.send(m->port(), Bytes{0});
  while (!m->front_end()) std::this_thread::yield();

  CheckingClient client;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t sender = data[at] % 6;
    const std::size_t len = std::size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    const std::size_t take = std::min(len, size - at);
    m->on_datagram(*poster, peer(sender), ByteView(data + at, take));
    at += take;
    poster->run(client);
  }
  w.fe.drain();
}

void fuzz_jitter(const std::uint8_t* data, std::size_t size) {
  Jitter j;
  bool any = false;  // something released since the buffer (re)started
  std::uint32_t last = 0;
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    const std::uint32_t seq = std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
                              std::uint32_t{data[at + 2]} << 8 | data[at + 3];
    const Bytes packet(data + at, data + at + 4);
    const Jitter::Pushed out = j.push(seq, packet);
    if (out.restarted) any = false;
    for (const Bytes& p : out.released) {
      const std::uint32_t s =
          std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
      if (any && static_cast<std::int32_t>(s - last) <= 0) __builtin_trap();
      any = true;
      last = s;
    }
    if (j.stored() >= kJitterDepth) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    fuzz_media(data + 1, size - 1);
  } else {
    fuzz_jitter(data + 1, size - 1);
  }
  return 0;
}
