#pragma once
// Meeting members for tests and benchmarks: engines that joined one meeting through
// the request methods, each with a plain loopback UDP socket standing in for its
// page, keyed, carded and signed as the front-end does it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/engine.h"
#include "api/testing/engine_peers.h"
#include "base/bytes.h"

namespace wxr::api::testing {

// A plain UDP socket on 127.0.0.1 with a large receive buffer.
struct Page {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  Page() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 1 << 22;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Page() { ::close(fd); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  void send(std::uint16_t port, ByteView b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within timeout, or nothing.
  [[nodiscard]] std::optional<Bytes> recv(std::chrono::milliseconds timeout) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(65536);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
};

// One front-end media packet: sequence number (big-endian), kind, layer, payload.
inline Bytes media_packet(std::uint32_t seq, std::uint8_t kind, std::size_t payload) {
  Bytes p{static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), kind, 0};
  p.resize(6 + payload, 0x5c);
  return p;
}

// One member: its engine, its sender index (KID = index x 256), its base key and
// what "meet.join" answered.
struct MeetMember {
  Engine* engine = nullptr;
  std::string hex;  // the device id
  std::uint64_t index = 0;
  std::string base_key;
  Json join;
  std::uint16_t port = 0;
  Page page;

  Json ask(const std::string& method, const Json& params = Json::object()) {
    auto r = engine->request(method, params.dump());
    return r ? Json::parse(*r) : Json("error: " + r.error().shown());
  }
  // "meet.join" and "meet.media.open", then the own signed key; false on a failure.
  bool open(const std::string& meeting) {
    join = ask("meet.join", {{"meetingId", meeting}});
    const Json opened = ask("meet.media.open");
    if (!join.contains("seed") || !opened.contains("port")) return false;
    port = opened["port"].get<std::uint16_t>();
    return ask("meet.media.key", {{"baseKey", base_key},
                                  {"kid", index * 256},
                                  {"sigSeed", join["seed"]}})
        .contains("maxPayload");
  }
  // The receive keys and cards of senders, and peers as the fan-out set; then the
  // page's hello. False on a failure.
  bool admit(const std::vector<const MeetMember*>& senders,
             const std::vector<const MeetMember*>& peers) {
    Json keys = Json::array(), pubs = Json::array(), set = Json::array();
    for (const MeetMember* s : senders) {
      const std::string origin = s->hex.substr(0, 16);
      keys.push_back({{"origin", origin}, {"baseKey", s->base_key}, {"kid", s->index * 256}});
      pubs.push_back({origin, s->index, s->join["callSigPub"]});
    }
    for (const MeetMember* p : peers) set.push_back({{"id", p->hex}});
    const bool ok = ask("meet.media.keys", {{"keys", keys}}).contains("keys") &&
                    ask("meet.media.card", {{"pubs", pubs}}).contains("pubs") &&
                    ask("meet.media.peers", {{"peers", set}}).contains("peers");
    page.send(port, Bytes{0});
    return ok;
  }
  [[nodiscard]] std::uint64_t stat(const char* key) {
    return ask("meet.media.stats").value(key, std::uint64_t{0});
  }
};

// n engines, each a contact of every other and connected; empty when that fails.
inline std::vector<std::unique_ptr<Peer>> connected_peers(int n) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<Peer>());
    if (!peers.back()->start().empty()) return {};
  }
  std::uint8_t secret = 1;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (!connect(*peers[i], *peers[j], secret++)) return {};
    }
  }
  return peers;
}

// The tree neighbours of member in a call plan's JSON ("parent": member -> feeder).
inline std::vector<std::string> plan_neighbours(const Json& plan, const std::string& member) {
  std::vector<std::string> out;
  for (const auto& [child, parent] : plan["parent"].items()) {
    if (child == member) out.push_back(parent.get<std::string>());
    if (parent == member) out.push_back(child);
  }
  return out;
}

}  // namespace wxr::api::testing
