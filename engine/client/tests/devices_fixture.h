#pragma once
// Devices of one or more accounts prepared in their stores (identity, root,
// device list, contacts), for the account, verification and history tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "keys/account.h"
#include "keys/pqsig.h"
#include "messaging/log.h"

namespace wxr::client::test {

inline constexpr std::uint64_t kSec = 1'000'000;

inline Secret<32> seed_of(std::uint8_t fill) {
  ByteArray<32> b{};
  b.fill(fill);
  return Secret<32>(b);
}
inline Id32 id_of(std::uint8_t fill) {
  return crypto::Identity::from_seed(seed_of(fill)).public_key();
}
inline SocketAddr addr_of(std::uint8_t n) { return SocketAddr::v4({10, 0, 0, n}, 4000); }

inline account::DeviceList signed_list(std::uint8_t root, std::uint64_t seq,
                                       std::vector<Id32> active, std::vector<Id32> revoked = {}) {
  return account::DeviceList::make_signed(crypto::Identity::from_seed(seed_of(root)), seq,
                                          std::move(active), std::move(revoked));
}

// A list under root's Ed25519 key whose post-quantum root is other_pq's.
inline account::DeviceList mixed_root_list(std::uint8_t root, std::uint8_t other_pq,
                                           std::uint64_t seq, std::vector<Id32> active,
                                           std::vector<Id32> revoked = {}) {
  const crypto::Identity ed = crypto::Identity::from_seed(seed_of(root));
  const auto pq = crypto::RootPq::from_root_seed(seed_of(other_pq));
  account::DeviceList l;
  l.root_ed = ed.public_key();
  l.root_pq = pq.public_key();
  l.seq = seq;
  l.active = std::move(active);
  l.revoked = std::move(revoked);
  const Bytes msg = l.signing_bytes();
  l.sig_ed = ed.sign(msg);
  l.sig_pq = pq.sign(msg, account::kDeviceListLabel);
  return l;
}

// A store for the device with identity seed `fill`: a root holder of `root` when
// given (user-chosen unless automatic), and `list` as its account list.
inline std::shared_ptr<MemStore> device_store(std::uint8_t fill, std::optional<std::uint8_t> root,
                                              const std::optional<account::DeviceList>& list,
                                              bool automatic = false) {
  auto s = std::make_shared<MemStore>();
  EXPECT_TRUE(s->put(keys::kIdentity, seed_of(fill).view()));
  if (root) EXPECT_TRUE(s->put(keys::kRoot, seed_of(*root).view()));
  if (automatic) {
    const std::uint8_t one[] = {1};
    EXPECT_TRUE(s->put(keys::kRootAuto, one));
  }
  if (list) EXPECT_TRUE(s->put(keys::kAccountList, list->encode()));
  return s;
}

// Makes peer a contact with a shared secret, dialled at `at` when given.
inline void befriend(Store& s, const Id32& peer, std::optional<SocketAddr> at,
                     std::uint8_t secret = 0x42) {
  ByteArray<32> sec{};
  sec.fill(secret);
  befriend(s, peer, at, sec);
}

inline Client open_store(const std::shared_ptr<MemStore>& s,
                         ClientConfig config = ClientConfig::defaults()) {
  auto c = open_on(s, std::move(config));
  EXPECT_TRUE(c);
  return std::move(*c);
}

template <class T, class List>
std::vector<T> events_in(const List& all) {
  std::vector<T> out;
  for (const ClientEvent& e : all) {
    if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
  }
  return out;
}
template <class T>
std::vector<T> events_of(const Client& c) {
  return events_in<T>(c.events());
}

inline Envelope list_update(const account::DeviceList& l, bool adopt) {
  MessageId mid{};
  mid[0] = static_cast<std::uint8_t>(l.seq);
  return Envelope{envelope::DeviceListUpdate{mid, l.encode(), adopt}};
}

// The kind-14 envelopes queued for peer, decoded.
inline std::vector<envelope::DeviceListUpdate> queued_lists(const Client& c, const Id32& peer) {
  std::vector<envelope::DeviceListUpdate> out;
  for (const auto& [mid, bytes] : c.outbox().pending_for(peer)) {
    auto env = Envelope::decode(bytes);
    if (env && env->get<envelope::DeviceListUpdate>()) {
      out.push_back(*env->get<envelope::DeviceListUpdate>());
    }
  }
  return out;
}

// Connection index of both sides.
inline bool linked(testing::SimNet& net, std::size_t a, std::size_t b) {
  return net.client(a).tables().connection_index.contains(net.client(b).id()) &&
         net.client(b).tables().connection_index.contains(net.client(a).id());
}

}  // namespace wxr::client::test
