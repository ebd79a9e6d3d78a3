#pragma once
// Two client engines in SimNet that know each other as contacts and connect, for
// the tests of conversation views, contacts, the tick and meetings.
#include <gtest/gtest.h>

#include <vector>

#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"

namespace wxr::client::test {

inline const SocketAddr kAddrA = SocketAddr::v4({10, 0, 0, 2}, 4000);
inline const SocketAddr kAddrB = SocketAddr::v4({10, 0, 0, 3}, 4000);
inline constexpr std::uint64_t kSec = 1'000'000;

// A and B hold a shared contact secret and each other's address, as after an
// earlier session; connect() runs the network until both see the connection.
struct Pair {
  testing::SimNet net;
  std::size_t a = 0;
  std::size_t b = 0;
  Id32 ida{};
  Id32 idb{};

  explicit Pair(std::uint64_t seed, ClientConfig config = ClientConfig::defaults()) : net(seed) {
    a = net.add_client(kAddrA, config);
    b = net.add_client(kAddrB, config);
    ida = net.client(a).id();
    idb = net.client(b).id();
    const ByteArray<32> secret{0x42, 0x17};
    befriend(*net.store(a), idb, kAddrB, secret);
    befriend(*net.store(b), ida, kAddrA, secret);
    net.restart(a);
    net.restart(b);
  }


  [[nodiscard]] Client& ca() { return net.client(a); }
  [[nodiscard]] Client& cb() { return net.client(b); }
  [[nodiscard]] ConvId conv() const { return direct_conv(ida, idb); }
  [[nodiscard]] bool connected() {
    return ca().tables().connection_index.contains(idb) &&
           cb().tables().connection_index.contains(ida);
  }
  void connect() {
    net.run_for(15 * kSec);
    ASSERT_TRUE(connected());
  }
  // Runs fn against client i as a posted job, then the network for a second.
  template <class F>
  void job(std::size_t i, F fn) {
    net.post(i, [fn](Client& c, std::uint64_t now) { fn(c, now); });
    net.run_for(kSec);
  }
  // Sends text from A to B; the message id.
  MessageId send(std::string_view text) {
    std::optional<MessageId> mid;
    job(a,
        [&](Client& c, std::uint64_t now) { mid = c.send_message(now, conv(), as_bytes(text)); });
    EXPECT_TRUE(mid);
    return mid.value_or(MessageId{});
  }
};

}  // namespace wxr::client::test
