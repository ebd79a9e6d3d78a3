/*
 * Checks what a ClientConfig holds when it comes from defaults() or from JSON, and how its
 * settings are carried into a NodeConfig. The two sources start from different values, so they are
 * checked apart. In JSON, a flag or link lock of the wrong type falls back to its default, while a
 * relay or bootstrap string that does not parse is returned as an error carrying that string. Each
 * test builds its own configs, so the tests can run in any order.
 */
#include "client/config.h"

#include <gtest/gtest.h>

namespace wxr::client {
namespace {

struct Flags {
  // The case tables fill this by position, so a change of order here must be repeated in
  // flags_of() and in each table row.
  bool help_others, invite_public_addrs, lan_after_internet, ip_protect, accept_helpers;
  friend bool operator==(const Flags&, const Flags&) = default;
};
Flags flags_of(const ClientConfig& c) {
  return {c.help_others, c.invite_public_addrs, c.lan_after_internet, c.ip_protect,
          c.accept_helpers};
}

TEST(ClientConfig, DefaultsAndTheEngineFixedValues) {
  const ClientConfig d = ClientConfig::defaults();
  EXPECT_EQ(flags_of(d), (Flags{false, false, false, false, false}));
  EXPECT_EQ(d.relay_max_sessions, 0u);
  EXPECT_EQ(d.relay_day_bytes, 0u);
  EXPECT_EQ(d.relay_day_us, 0u);
  EXPECT_EQ(d.relay_rate, 0u);
  EXPECT_EQ(d.link_lock_s, 86'400u);

  // Text that is malformed or not a JSON object gives the same settings as an empty object, not an
  // error.
  for (const char* text : {"{}", "[1,2]", "not json", "", "42", "\"x\""}) {
    SCOPED_TRACE(text);
    const auto c = config_from_json(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(flags_of(*c), (Flags{true, true, true, false, false}));
    EXPECT_EQ(c->relay_max_sessions, 4u);
    EXPECT_EQ(c->relay_day_bytes, 200'000'000u);
    // In microseconds: 3,600 s, one hour of relaying a day.
    EXPECT_EQ(c->relay_day_us, 3'600'000'000u);
    EXPECT_EQ(c->relay_rate, 256'000u);
    EXPECT_FALSE(c->relay);
    EXPECT_TRUE(c->bootstrap.empty());
  }
}

TEST(ClientConfig, JsonValues) {
  struct Case {
    const char* json;
    Flags flags;
  };
  // Only real JSON booleans count. In the first row the numbers 0 and 1 are ignored, so helpOthers
  // stays true and ipProtect stays false; null and the string "true" are ignored in the same way.
  const Case cases[] = {
      {R"({"helpOthers": 0, "ipProtect": 1})", {true, true, true, false, false}},
      {R"({"helpOthers": false, "invitePublicAddrs": false, "lanAfterInternet": false})",
       {false, false, false, false, false}},
      {R"({"ipProtect": true, "acceptHelpers": true, "helpOthers": null})",
       {true, true, true, true, true}},
      {R"({"acceptHelpers": "true"})", {true, true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto got = config_from_json(c.json);
    ASSERT_TRUE(got);
    EXPECT_EQ(flags_of(*got), c.flags);
  }
}

TEST(ClientConfig, RelayBootstrapAndLinkLock) {
  EXPECT_FALSE(config_from_json(R"({"relay": ""})")->relay);
  EXPECT_EQ(config_from_json(R"({"relay": "[2001:db8::1]:7000"})")->relay,
            SocketAddr::parse("[2001:db8::1]:7000"));
  // A host name is refused, since the relay has to be a numeric address with a port.
  EXPECT_EQ(config_from_json(R"({"relay": "relay.example:1"})").error(),
            (ConfigError{ConfigError::Kind::BadRelay, "relay.example:1"}));

  // Entries that are not strings are skipped, so only the middle one remains.
  const auto boot = config_from_json(R"({"bootstrap": [5, "192.0.2.1:5000", null]})");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->bootstrap, std::vector{*SocketAddr::parse("192.0.2.1:5000")});
  // One string that does not parse fails the whole config, even after a good entry.
  EXPECT_EQ(config_from_json(R"({"bootstrap": ["192.0.2.1:5000", "nope"]})").error(),
            (ConfigError{ConfigError::Kind::BadBootstrap, "nope"}));
  // A bare string in place of the array gives an empty list and no error.
  EXPECT_TRUE(config_from_json(R"({"bootstrap": "192.0.2.1:5000"})")->bootstrap.empty());

  // Negative, fractional and quoted numbers all leave the default of 86,400 s, which is 24 hours.
  for (const char* bad :
       {R"({"linkLockS": -5})", R"({"linkLockS": 2.5})", R"({"linkLockS": "9"})"}) {
    EXPECT_EQ(config_from_json(bad)->link_lock_s, 86'400u) << bad;
  }
  // Zero is a value of its own and must not be taken for a missing setting.
  EXPECT_EQ(config_from_json(R"({"linkLockS": 0})")->link_lock_s, 0u);
  EXPECT_EQ(config_from_json(R"({"linkLockS": 600})")->link_lock_s, 600u);
}

TEST(ClientConfig, NodeSettingsReachTheNode) {
  ClientConfig c = ClientConfig::defaults();
  // Each number is used once, so two fields swapped in node_config() would show up as a mismatch
  // below.
  c.keepalive_us = 1;
  c.keepalive_max_us = 2;
  c.idle_timeout_us = 3;
  c.stream_buffer_max = 4;
  c.punch_duration_us = 5;
  c.punch_interval_us = 6;
  c.handshake_resend_us = 7;
  c.relay_bind_refresh_us = 8;
  c.cookie_threshold = 9;
  c.relay_max_sessions = 10;
  c.relay_day_bytes = 11;
  c.relay_day_us = 12;
  c.relay_rate = 13;
  c.help_others = true;
  const NodeConfig n = node_config(c);
  EXPECT_EQ(n.conn.keepalive_min, 1u);
  EXPECT_EQ(n.conn.keepalive_max, 2u);
  EXPECT_EQ(n.conn.idle_timeout, 3u);
  EXPECT_EQ(n.conn.max_unacked, 4u);
  EXPECT_EQ(n.punch_window, 5u);
  EXPECT_EQ(n.punch_interval, 6u);
  EXPECT_EQ(n.hs_retransmit, 7u);
  EXPECT_EQ(n.relay_refresh, 8u);
  EXPECT_EQ(n.cookie_threshold, 9u);
  EXPECT_EQ(n.relay_max_sessions, 10u);
  EXPECT_EQ(n.relay_day_bytes, 11u);
  EXPECT_EQ(n.relay_day_time, 12u);
  EXPECT_EQ(n.relay_rate, 13u);
  EXPECT_TRUE(n.help_others);
  EXPECT_EQ(n.suites, c.suites);
}

}  // namespace
}  // namespace wxr::client
