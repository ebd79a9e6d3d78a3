// Accepting invite links and redeeming short codes on arbitrary text, then a timer
// pass: nothing may crash, and what is accepted must agree with the parsers.
#include <string_view>

#include "client_fuzz_common.h"
#include "keys/code.h"
#include "keys/invite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  client::fuzz::Input in{{data, size}};
  const std::uint8_t op = in.u8();
  const ByteView rest = in.bytes(size);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  ClientConfig config = ClientConfig::defaults();
  config.ip_protect = (op & 0x10) != 0;
  config.lan_after_internet = (op & 0x20) != 0;
  auto c = client::fuzz::open_client(client::fuzz::device_store(), config);
  if (!c) return 0;
  std::uint64_t now = client::fuzz::kStart;
  c->net().local_candidates = {SocketAddr::v4({10, 0, 0, 2}, 4000)};
  c->start(now);
  switch (op % 3) {
    case 0: {
      const auto r = c->accept_invite(now, text);
      if (r.has_value() != invite::Invite::from_link(client::link_body(text)).has_value() &&
          (r || r.error() != invite::InviteError::Expired)) {
        __builtin_trap();
      }
      break;
    }
    case 1:
      if (c->redeem_code(now, text) != code::decode(text).has_value()) __builtin_trap();
      break;
    default:
      (void)c->accept_guest_invite(now, text);
      break;
  }
  if (const auto g = client::link_group(text); g && text.find("g=") == std::string_view::npos) {
    __builtin_trap();
  }
  for (int i = 0; i < 3; ++i) {
    while (c->poll_transmit(now)) {
    }
    c->on_timeout(now);
    now += 13'000'000;
  }
  return 0;
}
