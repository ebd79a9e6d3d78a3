// The whole Mainline node as a state machine: the input is a script of datagrams
// from a handful of sources, answers to the node's own latest query, timer calls
// with times taken from the input, and the owner's operations. After every step
// the caps on peer-fed tables must hold and everything the node sends must be a
// KRPC message.
//
// Between inputs it keeps only the item-signing key, built before the first input and
// only read; the node, with its random source seeded from the input's size, is made per
// input.
#include <cstddef>
#include <cstdint>

#include "overlay/mainline.h"
#include "overlay/testing/mainline_net.h"

namespace {

using namespace wxr;
using namespace wxr::mainline;

class Script {
 public:
  Script(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool done() const { return pos_ >= n_; }
  std::uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  ByteView take(std::size_t len) {
    len = std::min(len, n_ - std::min(pos_, n_));
    ByteView v(d_ + pos_, len);
    pos_ += len;
    return v;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

SocketAddr source(std::uint8_t k) {
  switch (k % 6) {
    case 0:
      return SocketAddr::v4({192, 0, 2, 1}, 6881);
    case 1:
      return SocketAddr::v4({192, 0, 2, 1}, 6882);
    case 2:
      return SocketAddr::v4({198, 51, 100, static_cast<std::uint8_t>(k)}, 1000);
    case 3:
      return SocketAddr::v4({203, 0, 113, 5}, 0);
    case 4:
      return SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 15, k}, 443);
    default:
      return SocketAddr::v4({192, 0, 2, 1}, 6881).mapped();
  }
}

const crypto::Identity& item_key() {
  static const crypto::Identity key = crypto::Identity::from_seed(Secret<32>(ByteArray<32>{9}));
  return key;
}

void check(Mainline& node, std::optional<Outgoing>& last_query) {
  if (node.table().size() > kMaxTable || node.item_count() > kMaxItems ||
      node.info_hash_count() > kMaxInfoHashes || node.pinged_count() > kMaxPingedAt ||
      node.asked_count() > kMaxAskedAt || node.vote_addr_count() > kMaxVoteAddrs) {
    __builtin_trap();
  }
  while (auto o = node.poll_transmit()) {
    auto m = Krpc::parse(o->data);
    if (!m) __builtin_trap();
    if (m->kind() == Kind::Query) last_query = std::move(o);
  }
  while (node.poll_event()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script s(data, size);
  Mainline node(testing::seeded(size));
  node.add_bootstrap(std::vector{source(0), source(2)});
  std::uint64_t now = 1'000'000;
  std::optional<Outgoing> last_query;
  const crypto::Identity& key = item_key();
  while (!s.done()) {
    const std::uint8_t op = s.byte();
    now += static_cast<std::uint64_t>(s.u16()) * (op & 0x80 ? 100'000 : 100);
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        const SocketAddr from = source(s.byte());
        node.handle(now, from, s.take(s.u16() % 1500));
        break;
      }
      case 3: {
        // An answer to the node's latest query, from where it went, with the
        // transaction id it expects and fuzzed values.
        if (!last_query) break;
        auto q = Krpc::parse(last_query->data);
        auto r = decode(s.take(s.u16() % 1500));
        B::Dict top;
        top.insert_or_assign("r", r ? r->value : B(B::Dict{}));
        top.insert_or_assign("t", *q->message().get("t"));
        top.insert_or_assign("y", B::text(op & 0x40 ? "e" : "r"));
        if (op & 0x20) top.insert_or_assign("ip", B(compact_addr(source(s.byte()))));
        node.handle(now, last_query->to, B(std::move(top)).to_vec());
        break;
      }
      case 4:
        node.on_timeout(now);
        break;
      case 5: {
        const std::uint8_t which = s.byte();
        const Bytes salt(which % 3, 's');
        if (which % 4 == 0) {
          node.bootstrap(now);
        } else if (which % 4 == 1) {
          node.get(now, key.public_key(), salt);
        } else {
          node.put(now, *Item::sign(key, salt, static_cast<std::int64_t>(s.byte()) - 128, salt));
        }
        break;
      }
      case 6: {
        NodeId id{};
        auto raw = s.take(kIdLen);
        std::copy(raw.begin(), raw.end(), id.begin());
        node.learn(id, source(s.byte()), now);
        break;
      }
      default:
        if (auto t = node.next_timeout()) {
          now = std::max(now, *t);
          node.on_timeout(now);
          if (auto after = node.next_timeout(); after && *after <= now) __builtin_trap();
        }
        break;
    }
    check(node, last_query);
  }
  (void)node.import_nodes(node.export_nodes(), now);
  return 0;
}
