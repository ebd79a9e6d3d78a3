// Own-device copies and the history container at a device with one sibling:
// copies of every sync kind built from the input, history parts, containers
// whose content is the input (sealed here, so the record handling is reached),
// interleaved with timer passes.
#include "client_fuzz_common.h"
#include "messaging/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  client::fuzz::Input in{{data, size}};
  static const client::Id32 sibling{0x33};
  static const Bytes list = [] {
    const crypto::Identity device = crypto::Identity::from_seed(Secret<32>(ByteArray<32>{1}));
    const crypto::Identity root = crypto::Identity::from_seed(Secret<32>(ByteArray<32>{2}));
    return account::DeviceList::make_signed(root, 2, {device.public_key(), sibling}, {}).encode();
  }();
  auto store = client::fuzz::device_store();
  (void)store->put(client::keys::kAccountList, list);
  auto c = client::fuzz::open_client(store, ClientConfig::defaults());
  if (!c) return 0;
  std::uint64_t now = client::fuzz::kStart;
  Secret<32> secret(ByteArray<32>{0x44});
  c->install_contact(sibling, secret);
  c->want_history(now);
  const Secret<32> key(ByteArray<32>{0x55});
  const ConvId convs[] = {ConvId{}, client::direct_conv(sibling, client::Id32{0x66}),
                          c->saved_conv().value_or(ConvId{})};
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    now += static_cast<std::uint64_t>(in.u8()) << 16;
    switch (op % 3) {
      case 0: {
        envelope::OwnSync s;
        s.sync_kind = in.u8() % 8;
        s.conv = convs[in.u8() % 3];
        s.peer = client::Id32{in.u8()};
        s.message_id = ConvId{in.u8()};
        s.sender = in.u8() % 2 ? sibling : client::Id32{in.u8()};
        s.counter = in.u16();
        s.time_ms = in.u16();
        const ByteView body = in.bytes(in.u16());
        s.body.assign(body.begin(), body.end());
        c->on_envelope(now, sibling, Envelope{std::move(s)});
        break;
      }
      case 1: {
        const ByteView content = in.bytes(in.u16());
        auto blob = backup::seal(content, BackupSecret{BackupSecret::Kind::Transfer, key.clone()});
        if (blob) (void)c->history_import(sibling, *blob, key);
        break;
      }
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
