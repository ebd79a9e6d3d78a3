// The receive handler of a joined push-to-talk session (members: us, B, C; the
// admin B; a front-end address set), fed raw packets and packets the harness seals
// from records of the input, each with a connection peer (or none, as from the
// mesh) that the input picks, between clock steps, floor ticks and local presses
// and releases. Nothing may crash. A packet from a stranger, our own echo, or one
// whose connection peer is not its sender changes neither the floor nor the
// counters; the floor's priority stays at most 3 and a remote holder is a member;
// the latency samples stay bounded.
//
// Input: records [op][who][peer][kind][seq: u32][time offset: i16][prio][length],
// then `length` payload bytes (raw packet bytes for a raw record). A fresh session
// for every input.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/wire.h"
#include "mesh/offline.h"
#include "mesh/testing/quiet_host.h"

namespace api = wxr::api;
namespace mesh = wxr::mesh;
using wxr::ByteArray;
using wxr::Bytes;
using wxr::ByteView;

namespace {

constexpr std::uint64_t kStart = 1'790'000'000'000;
constexpr std::size_t kRecord = 13;
const ByteArray<32> kMe{0xee}, kB{0xb0}, kC{0xc0}, kStranger{0x5e};
const ByteArray<32>* const kIds[] = {&kMe, &kB, &kC, &kStranger};

using Host = mesh::testing::QuietHost;

wxr::Secret<32> group_secret() {
  ByteArray<32> k;
  k.fill(0x42);
  return wxr::Secret<32>(k);
}

struct Snapshot {
  bool held;
  ByteArray<32> holder;
  std::uint8_t prio;
  std::uint64_t heard, frames;
  std::size_t samples;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const mesh::Ptt& p) {
  return {p.floor.held, p.floor.holder, p.floor.prio, p.floor.heard, p.frames, p.latencies.size()};
}

void check(const mesh::Ptt& p) {
  if (p.latencies.size() > mesh::Ptt::kMaxLatencies) std::abort();
  if (p.floor.held && p.floor.prio > 3) std::abort();
  if (p.floor.held && p.floor.holder != kMe && p.floor.holder != kB && p.floor.holder != kC) {
    std::abort();
  }
}

struct Fixture {
  wxr::runtime::Runtime rt{"fuzz"};
  asio::io_context io;  // never run: the sockets are only written to
  std::shared_ptr<asio::ip::udp::socket> socket;
  asio::ip::udp::socket sink{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint64_t now = kStart;
  mesh::OfflineRef ref{std::make_shared<mesh::Offline>(), std::make_shared<Host>(rt.executor())};

  Fixture() {
    socket = std::make_shared<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    sink.non_blocking(true);
    ref.state->clock = [this] { return now; };
  }
  void join() {
    mesh::PttGroup g{{0x16}, group_secret(), {kMe, kB, kC}, kB};
    auto live = std::make_unique<mesh::PttLive>(mesh::Ptt(g, "umum", false, kMe), socket);
    live->core.frontend = wxr::SocketAddr::v4({127, 0, 0, 1}, sink.local_endpoint().port());
    std::lock_guard lk(ref.state->ptt.m);
    ref.state->ptt.value = std::move(live);
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lk(ref.state->ptt.m);
    return f(ref.state->ptt.value->core);
  }
  void drain_sink() {
    std::array<std::uint8_t, 2'048> buf{};
    std::error_code ec;
    while (sink.receive(asio::buffer(buf), 0, ec), !ec) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture;  // never destroyed
  f->now = kStart;
  f->join();
  const mesh::Channel sealer(group_secret(), wxr::as_bytes("umum"));
  std::size_t at = 0;
  while (at + kRecord <= size) {
    wxr::wire::Reader r(ByteView(data + at, kRecord));
    const std::uint8_t op = *r.u8();
    const ByteArray<32>& who = *kIds[*r.u8() % 4];
    const std::uint8_t peer_pick = *r.u8() % 5;
    const std::uint8_t kind = *r.u8();
    const std::uint32_t seq = *r.u32();
    const auto offset = static_cast<std::int16_t>(*r.u16());
    const std::uint8_t prio = *r.u8();
    const std::size_t len = std::min<std::size_t>(*r.u8() * 8u, size - at - kRecord);
    at += kRecord;
    const ByteView body(data + at, len);
    at += len;
    const ByteArray<32>* peer = peer_pick < 4 ? kIds[peer_pick] : nullptr;

    switch (op % 5) {
      case 0:
      case 1: {
        Bytes packet(body.begin(), body.end());
        if (op % 5 == 1) {
          const std::uint64_t time = f->now + static_cast<std::uint64_t>(std::int64_t{offset});
          packet = sealer.seal(mesh::PttMsg{packet, who, time, seq,
                                            static_cast<mesh::PttKind>(kind % 5), prio});
        }
        const Snapshot before = f->with([](const mesh::Ptt& p) { return snapshot(p); });
        f->ref.on_ptt(packet, peer);
        const Snapshot after = f->with([](const mesh::Ptt& p) { return snapshot(p); });
        const bool inert = who == kMe || who == kStranger || (peer && *peer != who);
        if (op % 5 == 1 && inert && !(before == after)) std::abort();
        break;
      }
      case 2:
        f->now += static_cast<std::uint16_t>(seq);
        (void)f->with([&](mesh::Ptt& p) { return p.tick(f->now); });
        break;
      case 3:
        (void)f->with([&](mesh::Ptt& p) { return p.press(f->now); });
        break;
      default:
        (void)f->with([&](mesh::Ptt& p) { return p.release(f->now); });
        break;
    }
    f->with([](const mesh::Ptt& p) {
      check(p);
      return 0;
    });
  }
  f->drain_sink();
  return 0;
}
