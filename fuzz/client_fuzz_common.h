#pragma once
// Shared by the client fuzz targets: a byte cursor over the input and a store that
// already names a device and its account, so each input opens a client without
// generating account keys.
#include <cstdint>
#include <memory>
#include <span>

#include "client/client.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "keys/account.h"
#include "store/store.h"

namespace wxr::client::fuzz {

struct Input {
  std::span<const std::uint8_t> in;

  std::uint8_t u8() {
    if (in.empty()) return 0;
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  ByteView bytes(std::size_t n) {
    n = std::min(n, in.size());
    const ByteView out = in.first(n);
    in = in.subspan(n);
    return out;
  }
  bool empty() const { return in.empty(); }
};

inline constexpr std::uint64_t kStart = client::testing::kSimStart;

// "identity" and "account/list" (signed once, by a fixed root) of one device.
inline std::shared_ptr<MemStore> device_store() {
  static const Bytes list = [] {
    const crypto::Identity device = crypto::Identity::from_seed(Secret<32>(ByteArray<32>{1}));
    const crypto::Identity root = crypto::Identity::from_seed(Secret<32>(ByteArray<32>{2}));
    return account::DeviceList::make_signed(root, 1, {device.public_key()}, {}).encode();
  }();
  auto s = std::make_shared<MemStore>();
  (void)s->put(keys::kIdentity, ByteArray<32>{1});
  (void)s->put(keys::kAccountList, list);
  return s;
}

inline std::optional<Client> open_client(const std::shared_ptr<MemStore>& store,
                                         ClientConfig config) {
  auto c = Client::open(std::make_unique<client::testing::SharedStore>(store), std::move(config),
                        client::testing::seeded_random(7));
  if (!c) return std::nullopt;
  return std::move(*c);
}

}  // namespace wxr::client::fuzz
