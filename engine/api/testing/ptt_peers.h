#pragma once
// Two engines that are contacts with a live connection and members of one group
// made with "group.create" (the second joins by the group invitation), and the
// page's end of an engine's push-to-talk socket: what the push-to-talk tests and
// benchmarks share.
#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "api/testing/engine_peers.h"
#include "base/wire.h"
#include "client/client.h"
#include "client/testing/loopback_client.h"
#include "messaging/envelope.h"

namespace wxr::api::testing {

// A and B, contacts with a live connection, both members of A's group `conv`.
struct PttGroup {
  Peer a, b;
  std::string conv;

  // "" when both engines run and both list two members; what failed otherwise.
  std::string make() {
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    return make_at(a.addr(), b.addr());
  }
  // The same for engines already started, reachable at a_at and b_at.
  std::string make_at(const SocketAddr& a_at, const SocketAddr& b_at) {
    const ByteArray<32> s{0x64, 0x46};
    for (auto [x, y, at] : {std::tuple{&a, &b, b_at}, std::tuple{&b, &a, a_at}}) {
      const ByteArray<32> pid = y->id;
      x->engine->call(
          [=](Client& c, std::uint64_t) { client::testing::befriend_live(c, pid, at, s); });
    }
    if (!a.saw("connected", "identity", b.hex) || !b.saw("connected", "identity", a.hex)) {
      return "not contacts";
    }
    const Json created = a.ask("group.create", {{"name", "walkie"}});
    if (!created.contains("id")) return "group.create: " + created.dump();
    conv = created["id"];
    const ConvId g = *unhex<16>(conv);
    const ByteArray<32> ida = a.id, idb = b.id;
    b.engine->call([&](Client& c, std::uint64_t now) {
      c.invites().tables_for_test().expected_invitations[ida] = now + 3'600'000'000ull;
    });
    a.engine->call([&](Client& c, std::uint64_t now) {
      c.note_group_ask(now, g, idb);
      (void)c.send_envelope(idb, Envelope{envelope::GroupInvite{g, *c.group_name(g)}});
    });
    const auto members = [&](Peer& p) {
      return p.engine->call([&](Client& c, std::uint64_t) { return c.group_members(g).size(); });
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (members(a) != 2 || members(b) != 2) {
      if (std::chrono::steady_clock::now() > until) return "B did not join";
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
};

// A page's end of an engine's push-to-talk socket, on loopback.
struct PttPage {
  asio::io_context io;
  asio::ip::udp::socket s{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port = 0;  // the engine's

  // One front-end datagram: the capture time (Unix ms) and the payload.
  void send(std::uint64_t time, ByteView payload) {
    wire::Writer w;
    w.put_u64(time).put(payload);
    const Bytes d = std::move(w).finish();
    std::error_code ec;
    s.send_to(asio::buffer(d),
              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), 0, ec);
  }
  // The next datagram from the engine within the limit, or nothing.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 10s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buf(2'048);
    std::error_code ec;
    const std::size_t n = s.receive(asio::buffer(buf), 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }
};

// One engine-to-page datagram: the sender's first 8 id bytes, seq, time, payload.
struct PttHeard {
  ByteArray<8> sender{};
  std::uint32_t seq = 0;
  std::uint64_t time = 0;
  Bytes payload;

  static std::optional<PttHeard> parse(const Bytes& d) {
    if (d.size() < 20) return std::nullopt;
    wire::Reader r(d);
    PttHeard h;
    std::copy(d.begin(), d.begin() + 8, h.sender.begin());
    (void)r.bytes(8);
    h.seq = *r.u32();
    h.time = *r.u64();
    h.payload.assign(d.begin() + 20, d.end());
    return h;
  }
};

// The shell command that blocks the engines' own UDP ports in a network namespace
// (nftables table "cut"), so nothing passes on their connection any more.
inline std::string cut_command(const Peer& a, const Peer& b) {
  const std::string ports =
      std::to_string(a.engine->port()) + ", " + std::to_string(b.engine->port());
  return "nft add table inet cut && nft add chain inet cut out "
         "'{ type filter hook output priority 0; }' && "
         "nft add rule inet cut out udp dport { " + ports + " } drop";
}
// cut_command run in the current namespace; true when set.
inline bool cut_connection(const Peer& a, const Peer& b) {
  return std::system(cut_command(a, b).c_str()) == 0;
}

}  // namespace wxr::api::testing
