// The whole router: frames, link ids and times from the input, interleaved with
// ticks, sends, room reports and link changes. Nothing may crash and every table
// must stay within its bound after each step.
//
// Input: records of [op][link][dt: u16 ms, big-endian][len: u16][len bytes]. The
// bytes of a frame record are a kind byte and body, as on a link. The router holds
// the scopes of the seed corpus's keys (a contact and a group) from a fixed start.
//
// Keeps nothing between inputs: the router is made per input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mesh/router.h"

namespace {

using namespace wxr;

constexpr std::uint64_t kStart = 1'790'000'000'000;

crypto::Identity identity(std::uint8_t fill) {
  ByteArray<32> s;
  s.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(s));
}

mesh::ScopeKey key(std::uint8_t kind, std::uint8_t fill) {
  ByteArray<32> k;
  k.fill(fill);
  return {kind, Secret<32>(k)};
}

void check(const mesh::Router& r, bool sent) {
  using R = mesh::Router;
  if (r.receipts().size() > R::kMaxReceipts) __builtin_trap();
  if (r.pending_receipts().size() > R::kMaxPending) __builtin_trap();
  if (!sent && r.seen().size() > R::kSeenPruneAt) __builtin_trap();
  if (!sent && r.held_bytes() > r.config().budget) __builtin_trap();
  std::uint64_t bytes = 0;
  for (const auto& [c, h] : r.held()) {
    bytes += h.bundle.body.size() + R::kHeldOverhead;
    if (h.bundle.copies > R::kMaxCopies && !h.local) __builtin_trap();
  }
  if (bytes != r.held_bytes()) __builtin_trap();
  for (const auto& [id, link] : r.links()) {
    if (link.due.size() != link.due_set.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::Identity a = identity(1), b = identity(2);
  mesh::RouterConfig config;
  config.budget = 65'536;  // small, so that eviction runs
  mesh::Router r(config);
  std::vector<mesh::ScopeEntry> scopes;
  scopes.push_back({mesh::Scope::Contact{a.public_key()}, key(1, 0x11)});
  scopes.push_back({mesh::Scope::Conversation{mesh::Id16{9}}, key(2, 0x22)});
  std::uint64_t now = kStart;
  r.set_scopes(std::move(scopes), b.public_key(), now);

  std::span<const std::uint8_t> in(data, size);
  bool sent = false;
  while (in.size() >= 6) {
    const std::uint8_t op = in[0];
    const std::uint64_t link = in[1] % 8;
    now += (std::uint64_t{in[2]} << 8 | in[3]) * (op & 0x80 ? 1000 : 1);
    const std::size_t len = std::min<std::size_t>(in.size() - 6, in[4] << 8 | in[5]);
    const ByteView body = in.subspan(6, len);
    in = in.subspan(6 + len);
    switch (op % 10) {
      case 0:
      case 1:
      case 2:
        if (auto f = mesh::Frame::decode(body)) r.on_frame(link, std::move(*f), now);
        break;
      case 3:
        r.tick(now);
        break;
      case 4:
        r.link_up(link);
        break;
      case 5:
        r.drop_link(link);
        break;
      case 6:
        sent = true;
        (void)r.send(link & 1 ? mesh::Scope(mesh::Scope::Conversation{mesh::Id16{9}})
                              : mesh::Scope(mesh::Scope::Contact{a.public_key()}),
                     body, &b, b.public_key(), now, 3600);
        break;
      case 7:
        sent = true;
        r.send_rt(Bytes(body.begin(), body.end()));
        break;
      case 8:
        r.set_room(link, body.size() * 8, body.size() * 4096);
        break;
      default:
        if (link & 1) {
          r.refresh();
        } else {
          r.set_relay(!r.config().relay);
        }
        break;
    }
    check(r, sent);
    for (auto& q = r.outbox(); !q.empty(); q.pop_front()) {
    }
    for (auto& q = r.events(); !q.empty(); q.pop_front()) {
    }
    (void)r.take_given_up();
  }
  return 0;
}
