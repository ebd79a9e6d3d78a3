// The file-drop records and both machines. The input's first record is decoded as
// an offer on its own; then a receiver and a sender of a 3-chunk file (last chunk
// partial) take a sequence of steps whose records and times come from the input:
// raw offers, accepts and chunks, and the sender's genuine records (optionally with
// a flipped byte). Nothing may crash; the pending table stays within 5 offers;
// every chunk given is of its exact length at a valid index, and genuine chunks of
// an active drop, unmodified, always open.
//
// Input: records of [op][dt: u16 ms, big-endian][len: u16][len bytes].
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "base/wire.h"
#include "mesh/drop.h"

namespace {

using namespace wxr;

constexpr std::uint64_t kStart = 1'790'000'000'000;
constexpr std::uint64_t kSize = 2 * mesh::kDropChunk + 777;

void check_offer(const mesh::DropOffer& o) {
  if (o.size == 0 || o.size > mesh::kMaxDropSize) __builtin_trap();
  for (const std::string* t : {&o.from, &o.file_name, &o.mime}) {
    if (!utf8::valid(as_bytes(*t))) __builtin_trap();
  }
  const auto again = mesh::DropOffer::decode(o.encode());
  if (!again || again->id != o.id || again->size != o.size) __builtin_trap();
  if (o.file_name.rfind(again->file_name, 0) != 0) __builtin_trap();
}

std::size_t expected(std::uint32_t index) {
  return index + 1 < 3 ? mesh::kDropChunk : kSize - 2 * mesh::kDropChunk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::Reader r(ByteView(data, size));
  auto sender = mesh::DropSender::create("fuzz", "f.bin", kSize, "application/x", kStart);
  mesh::DropReceiver rx;
  std::optional<mesh::DropReceiver::Accepted> accepted;
  // Which acceptance the receiver's drop and the sender's key come from.
  int last_gen = 0, tx_gen = -1;
  std::uint64_t now = kStart;
  const Bytes body(mesh::kDropChunk, 0x5c);
  bool first = true;
  while (!r.at_end()) {
    auto op = r.u8();
    auto dt = r.u16();
    auto len = r.u16();
    if (!op || !dt || !len) break;
    auto bytes = r.bytes(std::min<std::size_t>(*len, r.remaining()));
    if (!bytes) break;
    now += *dt;
    if (first) {
      if (auto o = mesh::DropOffer::decode(*bytes)) check_offer(*o);
      first = false;
    }
    const ByteArray<32> link{static_cast<std::uint8_t>(*op >> 4)};
    const mesh::Id16& id = sender->offer().id;
    switch (*op % 10) {
      case 0:
        (void)rx.on_offer(*bytes, link, now);
        break;
      case 1:
        (void)rx.on_offer(sender->offer().encode(), link, now);
        break;
      case 2:
        if (auto a = rx.accept(id, now)) {
          accepted = std::move(a);
          ++last_gen;
        }
        break;
      case 3:
        if (bytes->size() >= 16) {
          mesh::Id16 other;
          std::copy(bytes->begin(), bytes->begin() + 16, other.begin());
          (void)rx.accept(other, now);
        }
        break;
      case 4:
        if (auto c = rx.on_chunk(id, *bytes)) {
          if (c->index >= 3 || c->plaintext.size() != expected(c->index)) __builtin_trap();
        }
        break;
      case 5: {
        const std::uint32_t index = bytes->empty() ? 0 : (*bytes)[0] % 4;
        const std::size_t n = bytes->size() < 2 ? expected(index % 3) : (*bytes)[1] * 200u;
        auto rec = sender->chunk(index, ByteView(body).first(std::min(n, body.size())));
        if (!rec) break;
        const bool flip = bytes->size() >= 3 && (*bytes)[2] != 0;
        if (flip) (*rec)[(*bytes)[2] % rec->size()] ^= 0x01;
        const bool genuine = !flip && index < 3 && n == expected(index);
        const bool active = rx.active(id) && tx_gen == last_gen;
        const auto c = rx.on_chunk(id, *rec);
        if (genuine && active && !c) __builtin_trap();
        if (c && c->plaintext.size() != expected(c->index)) __builtin_trap();
        break;
      }
      case 6:
        if (auto p = rx.finish(id); p && p->size != kSize) __builtin_trap();
        break;
      case 7:
        rx.decline(id);
        break;
      case 8:
        if (sender->on_accept(*bytes)) tx_gen = -1;
        break;
      default:
        if (accepted && sender->on_accept(accepted->record)) tx_gen = last_gen;
        rx.expire(now);
        break;
    }
    if (rx.pending() > mesh::DropReceiver::kMaxPending) __builtin_trap();
  }
  return 0;
}
