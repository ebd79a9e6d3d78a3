#include "desktop/udpbridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::err_text;
using testing::FakeChannel;
using Clock = std::chrono::steady_clock;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A plain UDP socket on 127.0.0.1 standing in for an engine port or a stranger.
class Peer {
 public:
  explicit Peer(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = addr(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() { ::close(fd_); }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The next datagram and its source port, or nothing after 5 s.
  std::optional<std::pair<std::string, std::uint16_t>> recv() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
  }
  void send_to(std::uint16_t port, std::string_view data) {
    const sockaddr_in a = addr(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }

 private:
  static sockaddr_in addr(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// Waits up to 5 s for `n` messages on the channel.
std::vector<std::string> wait_messages(FakeChannel& ch, std::size_t n) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lk(ch.m);
      if (ch.messages.size() >= n || Clock::now() > until) {
        std::vector<std::string> out;
        for (const Bytes& b : ch.messages) out.emplace_back(b.begin(), b.end());
        return out;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool readers_end(Bridges& b, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (b.readers->load() != 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

json issued(std::uint16_t port) { return json{{"port", port}}; }

TEST(NotePorts, OnlyIntegerPortsOfTheFourMethods) {
  struct Case {
    std::string method;
    std::string reply;
    std::set<std::uint16_t> ports;
  };
  const std::vector<Case> cases = {
      {"meet.media.open", R"({"port":5000})", {5000}},
      {"live.swarm.open", R"({"port":0,"viewPort":6001,"seedPort":6002})", {6001, 6002}},
      {"live.edge.open", R"({"port":70000,"viewPort":65535})", {65535}},
      {"ptt.join", R"({"port":1})", {1}},
      {"ptt.join", R"({"port":"5000"})", {}},
      {"ptt.join", R"({"port":5000.0})", {}},
      {"ptt.join", R"({"port":-1})", {}},
      {"ptt.join", R"({"port":true})", {}},
      {"ptt.join", R"([5000])", {}},
      {"ptt.join", R"({"port":50)", {}},
      {"media.open", R"({"port":5000})", {}},
      {"meet.media.opened", R"({"port":5000})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.reply);
    Bridges b;
    note_ports(b, c.method, json::parse(c.reply, nullptr, false));
    EXPECT_EQ(b.ports, c.ports);
  }
}

TEST(UdpBridge, RefusesAPortTheEngineDidNotIssue) {
  Bridges b;
  note_ports(b, "media.open", issued(5000));
  auto ch = std::make_shared<FakeChannel>();
  EXPECT_EQ(udp_open(b, 5000, true, ch).error(), "port not issued by the engine");
  EXPECT_TRUE(b.table.empty());
  EXPECT_EQ(b.counter, 0u);
  EXPECT_EQ(b.readers->load(), 0);
}

class UdpBridgeTest : public ::testing::Test {
 protected:
  UdpBridgeTest() { note_ports(b, "meet.media.open", issued(engine.port())); }
  ~UdpBridgeTest() override {
    for (const auto& [id, open] : std::map(b.table)) udp_close(b, id);
    EXPECT_TRUE(readers_end(b, std::chrono::seconds(5)));
  }
  // Opens a bridge to the engine port; with hello, its own port from the hello.
  std::uint32_t open(bool hello, std::uint16_t* own_port = nullptr) {
    auto id = udp_open(b, engine.port(), hello, ch);
    EXPECT_TRUE(id) << id.error();
    if (hello) {
      auto got = engine.recv();
      EXPECT_TRUE(got);
      if (got) {
        EXPECT_EQ(got->first, std::string(1, '\0'));
        if (own_port) *own_port = got->second;
      }
    }
    return id ? id->get<std::uint32_t>() : 0;
  }

  Peer engine;
  Bridges b;
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();
};

TEST_F(UdpBridgeTest, BatchesSendTheirWholeRecords) {
  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"one record", {0x00, 0x01, 0x41}, {"A"}},
      {"a record longer than the body", {0x00, 0x05, 0x41}, {}},
      {"empty body", {}, {}},
      {"a zero-length record", {0x00, 0x00}, {""}},
      {"two records and a stray byte",
       {0x00, 0x01, 0x41, 0x00, 0x02, 0x42, 0x43, 0x00},
       {"A", "BC"}},
      {"a record that does not fit ends the walk",
       {0x00, 0x02, 0x41, 0x42, 0x00, 0x09, 0x43, 0x00, 0x01, 0x44},
       {"AB"}},
  };
  ASSERT_TRUE(engine.ok());
  const std::uint32_t id = open(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(udp_send(b, id, c.body).has_value());
    ASSERT_TRUE(udp_send(b, id, Bytes{0x00, 0x03, 'e', 'n', 'd'}).has_value());
    std::vector<std::string> got;
    for (;;) {
      auto d = engine.recv();
      ASSERT_TRUE(d);
      if (d->first == "end") break;
      got.push_back(d->first);
    }
    EXPECT_EQ(got, c.sent);
  }
}

TEST_F(UdpBridgeTest, IdsCountFromOneAndClosingEndsTheReader) {
  std::uint16_t own = 0;
  const std::uint32_t first = open(true, &own);
  EXPECT_EQ(first, 1u);
  EXPECT_NE(own, 0);
  udp_close(b, first);
  EXPECT_EQ(udp_send(b, first, bytes("\x00\x01x")).error(), "closed");
  EXPECT_TRUE(readers_end(b, std::chrono::milliseconds(600)));
  udp_close(b, first);  // twice: nothing happens
  EXPECT_EQ(open(false), 2u);
  EXPECT_EQ(open(false), 3u);
}

TEST_F(UdpBridgeTest, OnlyTheEnginePortReachesThePage) {
  std::uint16_t own = 0;
  open(true, &own);
  Peer stranger;
  stranger.send_to(own, "stranger");
  for (const char* d : {"1", "2", "3"}) engine.send_to(own, d);
  stranger.send_to(own, "stranger again");
  engine.send_to(own, "4");
  EXPECT_EQ(wait_messages(*ch, 4), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(UdpBridgeTest, AClosedPageEndsTheReader) {
  std::uint16_t own = 0;
  open(true, &own);
  {
    std::lock_guard lk(ch->m);
    ch->closed = true;
  }
  engine.send_to(own, "x");
  EXPECT_TRUE(readers_end(b, std::chrono::seconds(5)));
  // The entry stays until closed; sending still works.
  EXPECT_TRUE(udp_send(b, 1, bytes(std::string("\x00\x01y", 3))).has_value());
  EXPECT_EQ(engine.recv()->first, "y");
}

TEST(UdpBridge, SurvivesRefusalsUntilTheEnginePortListens) {
  std::uint16_t port;
  {
    Peer probe;  // a free port, released again
    port = probe.port();
  }
  Bridges b;
  note_ports(b, "ptt.join", issued(port));
  auto ch = std::make_shared<FakeChannel>();
  auto id = udp_open(b, port, true, ch);
  ASSERT_TRUE(id);
  const auto bridge = id->get<std::uint32_t>();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(udp_send(b, bridge, bytes(std::string("\x00\x01r", 3))).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(b.readers->load(), 1);

  Peer engine(port);
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE(udp_send(b, bridge, bytes(std::string("\x00\x04ping", 6))).has_value());
  const auto ping = engine.recv();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->first, "ping");
  engine.send_to(ping->second, "echo");
  EXPECT_EQ(wait_messages(*ch, 1), std::vector<std::string>{"echo"});
  udp_close(b, bridge);
  EXPECT_TRUE(readers_end(b, std::chrono::seconds(5)));
}

// The commands, with the ports learnt through engine_request.
class UdpCommandsTest : public testing::ShellTest {};

TEST_F(UdpCommandsTest, TheIdHeaderNamesTheBridge) {
  Peer engine;
  auto e = start_engine();
  e->answer = [&](std::string_view, std::string_view) -> std::expected<std::string, std::string> {
    return issued(engine.port()).dump();
  };
  ASSERT_EQ(
      answer_of("engine_request", json{{"method", "meet.media.open"}, {"params", json::object()}})
          .kind,
      Answer::Kind::Ok);
  const json ch = {{"__channel", 3}};
  std::vector<std::uint16_t> own;
  for (std::uint32_t i = 1; i <= 7; ++i) {
    const Answer a =
        answer_of("udp_open", json{{"port", engine.port()}, {"hello", true}, {"onRx", ch}});
    ASSERT_EQ(a.value, i);
    own.push_back(engine.recv()->second);
  }
  EXPECT_EQ(answer_of("udp_send", bytes(std::string("\x00\x01Z", 3)), {{"x-id", "+7"}}).kind,
            Answer::Kind::Ok);
  const auto got = engine.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "Z");
  EXPECT_EQ(got->second, own[6]);
  for (const char* bad : {"-7", "7a", "", "4294967296"}) {
    EXPECT_EQ(err_text(answer_of("udp_send", bytes("\x00"), {{"x-id", bad}})), "id") << bad;
  }
  EXPECT_EQ(err_text(answer_of("udp_send", json::object(), {{"x-id", "7"}})), "raw body expected");
  EXPECT_EQ(err_text(answer_of("udp_send", bytes(""), {{"x-id", "8"}})), "closed");
  for (std::uint32_t i = 1; i <= 7; ++i) {
    EXPECT_TRUE(answer_of("udp_close", json{{"id", i}}).value.is_null());
  }
  EXPECT_EQ(err_text(answer_of("udp_send", bytes(""), {{"x-id", "7"}})), "closed");
}

}  // namespace
}  // namespace wxr::desktop
