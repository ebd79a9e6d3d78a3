// Push-to-talk between two real engines in one group, each test inside a network
// namespace of its own, with a fake page on a loopback socket beside each engine:
// once over a mesh link with the engines' connection cut, once over the connection
// with offline mode off.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/testing/ptt_peers.h"
#include "api/tests/engine_fixture.h"
#include "base/hex.h"
#include "runtime/clock.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using Udp = asio::ip::udp;

template <class P>
bool eventually(P done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Bytes payload_of(std::size_t n, std::uint32_t i) {
  Bytes p(n);
  for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(i * 7 + k);
  return p;
}

bool saw_floor(Peer& p, const Json& want) {
  return !p.log
              ->wait(
                  [&](const Json& e) {
                    if (e["type"] != "ptt.floor") return false;
                    for (const auto& [k, v] : want.items())
                      if (!e.contains(k) || e[k] != v) return false;
                    return true;
                  },
                  20s)
              .is_null();
}

// Frames of `size` bytes from the holder's page at 50 a second; the listener's
// page must hear each one in order, from seq `first` on.
void talk(Fails& f, Peer& from, PttPage& from_page, PttPage& to_page, std::uint32_t first,
          std::uint32_t frames, std::size_t size, const std::string& what) {
  std::vector<std::uint64_t> times;
  for (std::uint32_t i = 0; i < frames; ++i) {
    times.push_back(now_ms());
    from_page.send(times.back(), payload_of(size, i));
    std::this_thread::sleep_for(20ms);
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto d = to_page.receive();
    const auto h = d ? PttHeard::parse(*d) : std::nullopt;
    if (!h) {
      f.expect(false, what + ": frame " + std::to_string(i) + " missing");
      return;
    }
    f.eq(h->seq, first + i, what + ": seq");
    f.eq(h->time, times[i], what + ": time");
    f.expect(h->payload == payload_of(size, i), what + ": payload " + std::to_string(i));
    f.expect(std::ranges::equal(h->sender, ByteView(from.id).first(8)), what + ": sender");
  }
}

// The exchange both paths carry; `largest` is the biggest payload the path takes,
// `refused` one it must not carry (0: none).
std::string exchange(PttGroup& g, std::size_t largest, std::size_t refused) {
  Fails f;
  Peer& a = g.a;
  Peer& b = g.b;
  const Json join = {{"conv", g.conv}};
  const Json first = a.ask("ptt.join", join);
  const Json ja = a.ask("ptt.join", join);
  f.eq(ja["admin"], true, "A created the group");
  f.expect(ja["port"] != first["port"], "a second join, another port");
  const auto old_port = first["port"].get<std::uint16_t>();
  f.expect(eventually([&] {
             asio::io_context io;
             Udp::socket s(io, Udp::v4());
             std::error_code ec;
             s.bind(Udp::endpoint(asio::ip::address_v4::loopback(), old_port), ec);
             return !ec;
           }),
           "the first join's socket is closed");
  const Json jb = b.ask("ptt.join", join);
  f.eq(jb["admin"], false, "B is not the admin");
  PttPage pa, pb;
  pa.port = ja["port"].get<std::uint16_t>();
  pb.port = jb["port"].get<std::uint16_t>();
  const std::uint8_t one[] = {0};
  pb.send(now_ms(), one);  // B's page registers

  // A (the admin: priority 2) takes the floor; its claim is seq 1, its audio from 2.
  f.eq(a.ask("ptt.press"), Json({{"ok", true}, {"prio", 2}}), "A's press");
  f.expect(saw_floor(b, {{"state", "taken"}, {"holder", a.hex}, {"prio", 2}, {"mine", false}}),
           "B sees A take the floor");
  talk(f, a, pa, pb, 2, 51, 160, "A to B");
  f.expect(a.saw("ptt.tx", "sent", 1), "ptt.tx at the first frame");
  f.expect(a.saw("ptt.tx", "sent", 51), "ptt.tx at the 51st frame");

  // The largest payload arrives; one the path cannot carry does not, and the frame
  // after it comes next.
  pa.send(now_ms(), payload_of(largest, 99));
  const auto big = pb.receive();
  f.eq(big ? big->size() : 0, 20 + largest, "a payload of " + std::to_string(largest));
  if (refused != 0) {
    pa.send(now_ms(), payload_of(refused, 98));
    pa.send(now_ms(), payload_of(10, 97));
    const auto next = pb.receive();
    f.eq(next ? next->size() : 0, std::size_t{30},
         "the frame after " + std::to_string(refused) + " bytes");
  }

  f.eq(a.ask("ptt.release"), Json::object(), "A's release");
  f.expect(saw_floor(b, {{"state", "free"}}), "B sees the floor free");
  const Json stats = b.log->wait([](const Json& e) { return e["type"] == "ptt.stats"; }, 20s);
  f.expect(stats.contains("frames") && stats["frames"] >= 51, "statistics: " + stats.dump());

  // And back: B (priority 1) talks to A's page, which A learnt from its audio.
  f.eq(b.ask("ptt.press"), Json({{"ok", true}, {"prio", 1}}), "B's press");
  f.expect(saw_floor(a, {{"state", "taken"}, {"holder", b.hex}, {"prio", 1}}),
           "A sees B take the floor");
  talk(f, b, pb, pa, 2, 5, 640, "B to A");
  f.eq(b.ask("ptt.release"), Json::object(), "B's release");
  f.expect(saw_floor(a, {{"state", "free"}}), "A sees the floor free");
  return f.out;
}

TEST(PttEngines, OverTheMeshWithTheConnectionCut) {
  WXR_IN_NETNS([]() -> std::string {
    if (!wxr::testing::have_tool("nft")) return "skip: no nft";
    PttGroup g;
    if (auto e = g.make(); !e.empty()) return e;
    const Json sa = g.a.ask("offline.start");
    (void)g.b.ask("offline.start");
    const Json link =
        g.b.ask("offline.connect", {{"addr", "127.0.0.1:" + sa["meshPort"].dump()}});
    if (!link.contains("link")) return "no mesh link: " + link.dump();
    if (!cut_connection(g.a, g.b)) return "nft failed";
    return exchange(g, 1'491, 0);
  });
}

TEST(PttEngines, OverTheConnectionWithOfflineModeOff) {
  WXR_IN_NETNS([]() -> std::string {
    PttGroup g;
    if (auto e = g.make(); !e.empty()) return e;
    if (g.a.ask("offline.status")["on"] != false) return "offline mode is on";
    return exchange(g, 1'089, 1'090);
  });
}

}  // namespace
}  // namespace wxr::api
