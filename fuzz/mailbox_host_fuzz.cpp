// Arbitrary requests into a small mailbox host: raw messages from any of a few
// addresses, and signed fetches, acknowledgements, wake registrations and
// deposits for three real boxes, on a clock the input moves. After every step
// the host stays within its limits; at the end a host reloaded from the same
// store holds exactly the same items.
//
// Between inputs it keeps only the three boxes' keys, built before the first input and
// only read; the store and the host are made per input.
#include <cstddef>
#include <cstdint>

#include "messaging/mailbox_host.h"

namespace {

using namespace wxr;
using namespace wxr::mailbox;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  ByteView take(std::size_t len) {
    len = std::min(len, n);
    ByteView v(p, len);
    p += len;
    n -= len;
    return v;
  }
};

const BoxKeys& keys(std::uint8_t k) {
  static const BoxKeys all[3] = {
      BoxKeys::derive(Secret<32>(ByteArray<32>{1}), ByteArray<32>{}, ByteArray<32>{1}),
      BoxKeys::derive(Secret<32>(ByteArray<32>{2}), ByteArray<32>{}, ByteArray<32>{1}),
      BoxKeys::derive(Secret<32>(ByteArray<32>{3}), ByteArray<32>{}, ByteArray<32>{1})};
  return all[k % 3];
}

ItemId id_of(std::uint8_t b) { return ItemId{b}; }

void check(const MailboxHost& h) {
  if (h.total() > h.cap() || h.box_count() > kMaxBoxes || h.item_count() > kMaxTotalItems) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)keys(0);  // all three built before the first input, not by the first request
  MemStore store;
  MailboxHost host(store, 262'144);
  Input in{data, size};
  std::uint64_t now = 1'700'000'000;
  const WakeFn wake = [](ByteView t) {
    if (t.size() > kMaxToken) __builtin_trap();
  };
  while (in.n) {
    const std::uint8_t op = in.byte();
    now += (op >> 3) * 8;
    const std::uint8_t arg = in.byte();
    const BoxKeys& k = keys(arg);
    const std::uint64_t t = now - 700 + in.byte() * 6;  // spans both edges of the window
    std::optional<MbMsg> req;
    switch (op & 7) {
      case 0:
      case 1: {
        const std::size_t len = in.byte() * 4u;
        auto m = MbMsg::decode(in.take(len));
        if (m) req = std::move(*m);
        break;
      }
      case 2:
        req = BoxKeys::fetch_req(k.fetch_key, t, in.byte());
        break;
      case 3: {
        std::vector<ItemId> ids(in.byte() % 8);
        for (auto& id : ids) id = id_of(in.byte());
        req = BoxKeys::ack_req(k.fetch_key, t, ids);
        break;
      }
      case 4:
        req = BoxKeys::wake_req(k.fetch_key, t, in.take(in.byte()));
        break;
      default: {
        const ItemId id = id_of(in.byte());
        const std::size_t len = in.byte() * 64u;
        const std::uint64_t expiry = now + in.byte() * 60u - 600;
        req = MbMsg{DepositWithCookie{k.box_id, Item{id, expiry, Bytes(len, 7)}, {}}};
        break;
      }
    }
    if (!req) continue;
    std::optional<SocketAddr> src;
    if (arg & 0x30) src = SocketAddr::v4({10, 0, 0, static_cast<std::uint8_t>(arg >> 4)}, 9);
    auto reply = MbMsg::serve_from(*req, host, now, src, wake);
    if (reply) {
      auto back = MbMsg::decode(reply->encode());
      if (!back) __builtin_trap();
      if (auto* items = std::get_if<Items>(&reply->body)) {
        if (items->items.size() > kMaxFetchItems) __builtin_trap();
        for (const Item& it : items->items) {
          if (it.expiry <= now) __builtin_trap();
        }
      }
    }
    check(host);
  }
  MailboxHost again(store, 262'144);
  if (again.total() != host.total() || again.item_count() != host.item_count()) __builtin_trap();
  return 0;
}
