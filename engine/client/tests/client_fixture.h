#pragma once
// Opening clients over a MemStore the test keeps, with seeded randomness.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/addr.h"
#include "base/wire.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "store/store.h"

namespace wxr::client::test {

inline constexpr std::uint64_t kNow = testing::kSimStart;

inline std::expected<Client, OpenError> open_on(const std::shared_ptr<MemStore>& store,
                                                ClientConfig config = ClientConfig::defaults(),
                                                std::uint64_t seed = 1) {
  return Client::open(std::make_unique<testing::SharedStore>(store), std::move(config),
                      testing::seeded_random(seed));
}

// Every key and value of the store.
inline std::map<std::string, Bytes> snapshot(const Store& s) {
  std::map<std::string, Bytes> out;
  for (const std::string& k : s.keys("")) out[k] = s.get(k).value_or(Bytes{});
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline void put(Store& s, std::string_view key, ByteView value) { ASSERT_TRUE(s.put(key, value)); }
inline void put(Store& s, std::string_view key, std::string_view text) {
  put(s, key, as_bytes(text));
}

// A store that has been opened once (identity, root and device list in place).
inline std::shared_ptr<MemStore> opened_store(std::uint64_t seed = 1) {
  auto s = std::make_shared<MemStore>();
  EXPECT_TRUE(open_on(s, ClientConfig::defaults(), seed));
  return s;
}

// The events of one kind that client i of net reported, oldest first.
template <class T>
std::vector<T> events_of(const testing::SimNet& net, std::size_t i) {
  std::vector<T> out;
  for (const ClientEvent& e : net.client_events(i)) {
    if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
  }
  return out;
}

inline ByteArray<32> id32(std::uint8_t fill) {
  ByteArray<32> a{};
  a.fill(fill);
  return a;
}

// Makes peer a contact with the shared secret, dialled at `at` when given.
inline void befriend(Store& s, const Id32& peer, std::optional<SocketAddr> at,
                     const ByteArray<32>& secret) {
  EXPECT_TRUE(s.put(keys::key(keys::kContact, peer), secret));
  if (at) {
    wire::Writer w;
    w.put_u8(1);
    addr::write_addr(w, *at);
    EXPECT_TRUE(s.put(keys::key(keys::kPeerAddrs, peer), std::move(w).finish()));
  }
}

}  // namespace wxr::client::test
