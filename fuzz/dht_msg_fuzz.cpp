// DHT messages: the bytes after the node datagram prefix. Whatever decodes must
// encode back to a datagram that decodes to the same message, and a Nodes answer
// held to a size limit must still decode.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "overlay/dht_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  dht::NodeId self;
  self.fill(0xee);
  auto d = dht::decode(ByteView(data, size), self);
  if (!d) return 0;
  if (d->sender == self) __builtin_trap();

  const Bytes out = dht::DhtMsg::encode(d->txid, d->sender, d->msg, d->cookie);
  if (out.size() < 2 || out[0] != 0x01 || out[1] != dht::kDatagramKind) __builtin_trap();
  auto again = dht::decode(ByteView(out).subspan(2), self);
  if (!again || again->txid != d->txid || !(again->msg == d->msg) || again->cookie != d->cookie) {
    __builtin_trap();
  }

  if (std::holds_alternative<dht::DhtMsg::Nodes>(d->msg.body)) {
    const std::size_t limit = dht::answer_limit(size % 512 + 2, size & 1);
    const Bytes cut = dht::encode_answer(d->txid, d->sender, d->msg, d->cookie, limit);
    auto shorter = dht::decode(ByteView(cut).subspan(2), self);
    if (!shorter || shorter->cookie != d->cookie) __builtin_trap();
    const auto& kept = std::get<dht::DhtMsg::Nodes>(shorter->msg.body);
    if (cut.size() > limit && (!kept.nodes.empty() || kept.record)) __builtin_trap();
  }
  return 0;
}
