// Opening a client from a store filled with arbitrary records under the client's
// prefixes, then starting it and running a timer pass. Nothing may crash; records
// that do not decode are skipped and left in place.
#include <array>
#include <string>

#include "client_fuzz_common.h"

namespace {

using namespace wxr;
namespace k = client::keys;

constexpr std::array<std::string_view, 40> kPrefixes{k::kMultiInvite,
                                                     k::kLobby,
                                                     k::kExpectFrom,
                                                     k::kHelper,
                                                     k::kProfileName,
                                                     k::kView,
                                                     k::kPeerName,
                                                     k::kPeerRelay,
                                                     k::kGroup,
                                                     k::kGroupSend,
                                                     k::kGroupBase,
                                                     k::kGroupLast,
                                                     k::kPeerLast,
                                                     k::kPeerAddrs,
                                                     k::kGroupName,
                                                     k::kGroupKeyPackage,
                                                     k::kIpProtectRetired,
                                                     k::kIpMax,
                                                     k::kOnionMode,
                                                     k::kOnionRelay,
                                                     k::kRelayBudget,
                                                     k::kLastRoutes,
                                                     k::kContact,
                                                     k::kRevoked,
                                                     k::kOutState,
                                                     k::kLog,
                                                     k::kInvite,
                                                     k::kDhtNodes,
                                                     k::kAnchors,
                                                     k::kOutbox,
                                                     "rat/",
                                                     "ratpk/",
                                                     k::kIdentity,
                                                     k::kRoot,
                                                     k::kAccountList,
                                                     k::kRequest,
                                                     k::kBlocked,
                                                     k::kIpMode,
                                                     k::kSchema,
                                                     k::kHoldChunk};

// The key text after a prefix: either the hex of 8, 16 or 32 input bytes, or raw text.
std::string suffix(client::fuzz::Input& in) {
  const std::uint8_t mode = in.u8();
  if (mode & 0x80) {
    const ByteView raw = in.bytes(mode & 0x3f);
    return std::string(raw.begin(), raw.end());
  }
  static constexpr std::size_t kIdLens[] = {0, 8, 16, 32};
  return hex_lower(in.bytes(kIdLens[mode & 3]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client::fuzz::Input in{{data, size}};
  const std::uint8_t flags = in.u8();
  ClientConfig config = ClientConfig::defaults();
  config.accept_helpers = flags & 1;
  config.ip_protect = flags & 2;
  if (flags & 4) config.relay = SocketAddr::v4({198, 51, 100, 1}, 7000);
  if (flags & 8) config.bootstrap = {SocketAddr::v4({192, 0, 2, 1}, 5000)};
  auto store = client::fuzz::device_store();
  while (!in.empty()) {
    const std::string key = std::string(kPrefixes[in.u8() % kPrefixes.size()]) + suffix(in);
    const ByteView value = in.bytes(in.u16() % 4096);
    (void)store->put(key, value);
  }
  auto c = client::fuzz::open_client(store, config);
  if (!c) return 0;
  const std::uint64_t now = client::fuzz::kStart;
  c->start(now);
  c->dht_warm(now);
  while (c->poll_transmit(now)) {
  }
  c->on_timeout(now + 1'000'000);
  (void)c->next_timeout();
  (void)c->diag_line(now);
  while (c->poll_event()) {
  }
  return 0;
}
