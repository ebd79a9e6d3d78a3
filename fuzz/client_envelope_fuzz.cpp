// The envelope dispatcher: arbitrary envelopes from a contact (and from a stranger)
// with a conversation already set up, interleaved with sends and timer passes.
#include "client_fuzz_common.h"
#include "messaging/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  client::fuzz::Input in{{data, size}};
  auto c = client::fuzz::open_client(client::fuzz::device_store(), ClientConfig::defaults());
  if (!c) return 0;
  std::uint64_t now = client::fuzz::kStart;
  c->start(now);
  const client::Id32 contact{0x33};
  Secret<32> secret(ByteArray<32>{0x44});
  c->install_contact(contact, secret);
  const ConvId conv = client::direct_conv(c->id(), contact);
  std::vector<client::Id32> members{c->id(), contact};
  std::sort(members.begin(), members.end());
  c->tables().logs[conv].set_members(members);
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    now += static_cast<std::uint64_t>(in.u8()) << 12;
    const ByteView bytes = in.bytes(in.u16());
    switch (op % 4) {
      case 0:
      case 1: {
        auto env = Envelope::decode(bytes);
        if (env) c->on_envelope(now, op % 4 == 0 ? contact : client::Id32{0x55}, *env);
        break;
      }
      case 2:
        (void)c->send_message(now, conv, bytes);
        break;
      default:
        c->on_timeout(now);
        break;
    }
    while (c->poll_transmit(now)) {
    }
    while (c->poll_event()) {
    }
  }
  return 0;
}
