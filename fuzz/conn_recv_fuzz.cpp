// Drives one connection with a script read from the input: payloads sealed by the
// peer (so they reach the frame parser and the connection), raw datagrams, timer
// calls with times from the input, application sends and transmits. Everything the
// connection sends must open and parse on the peer's side.
//
// Keeps nothing between inputs: the sessions (over fixed keys) and the connection are
// made per input.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/conn.h"
#include "transport/testing/conn_pair.h"

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool take(std::size_t k, wxr::ByteView& out) {
    if (n < k) return false;
    out = wxr::ByteView(p, k);
    p += k;
    n -= k;
    return true;
  }
  std::optional<std::uint64_t> u16() {
    wxr::ByteView b;
    if (!take(2, b)) return std::nullopt;
    return (std::uint64_t{b[0]} << 8) | b[1];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  // The peer's one session both seals what is fed in and opens what the connection
  // sends: sealing moves only its send side, opening only its receive side.
  auto [ours, theirs] = testing::session_pair();
  const Path home = Path::direct(testing::test_addr(2, 5000));
  const Path away = Path::direct(testing::test_addr(3, 6000));
  Conn conn(std::move(ours), home, 0);
  std::uint64_t now = 0;
  Input in{data, size};
  wxr::ByteView op;
  while (in.take(1, op)) {
    const std::uint8_t code = op[0];
    switch (code % 5) {
      case 0:
      case 1: {
        auto len = in.u16();
        wxr::ByteView body;
        if (!len || !in.take(std::min<std::uint64_t>(*len % 1500, in.n), body)) return 0;
        const Path& from = (code & 0x80) ? away : home;
        if (code % 5 == 0) {
          SealedPacket p = theirs.seal(Bytes(body.begin(), body.end()));
          (void)conn.recv(now, from, p.datagram);
        } else {
          (void)conn.recv(now, from, body);
        }
        break;
      }
      case 2: {
        auto dt = in.u16();
        if (!dt) return 0;
        now += *dt * ((code & 0x80) ? 1'000'000 : 100);
        conn.on_timeout(now);
        break;
      }
      case 3:
        for (int i = 0; i < 64; ++i) {
          auto t = conn.poll_transmit(now);
          if (!t) break;
          auto opened = theirs.open(t->datagram);
          if (!opened || !Frame::parse_all(opened->plaintext)) __builtin_trap();
        }
        break;
      default: {
        auto len = in.u16();
        if (!len) return 0;
        Bytes bytes(*len % 4000, static_cast<std::uint8_t>(code));
        if (code & 0x80) {
          conn.send_datagram(code & 7, bytes);
        } else {
          conn.stream_send(code & 7, bytes);
        }
        if (code & 0x40) conn.probe_path(away);
        if (code == 0xff) conn.close(1);
      }
    }
    while (conn.poll_event()) {
    }
    if (!conn.is_closed() && !conn.next_timeout()) __builtin_trap();
  }
  return 0;
}
