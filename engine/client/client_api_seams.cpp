#include "client/client_api_seams.h"

#include <algorithm>

#include "client/client.h"
#include "client/store_keys.h"
#include "keys/crypto.h"

namespace wxr::client {

namespace k = keys;

std::optional<IpMode> parse_ip_mode(std::string_view text) {
  if (text == "off") return IpMode::Off;
  if (text == "unverified") return IpMode::Unverified;
  if (text == "everyone") return IpMode::Everyone;
  return std::nullopt;
}

namespace {
bool stored(const Client& c, std::string_view key) {
  const std::vector<std::string> ks = c.store().keys(key);
  return std::find(ks.begin(), ks.end(), key) != ks.end();
}
}  // namespace

bool ip_mode_set(const Client& c) { return stored(c, k::kIpMode) || stored(c, k::kIpMax); }

void set_ip_mode(Client& c, std::uint64_t now, IpMode mode) {
  const std::uint8_t v[] = {static_cast<std::uint8_t>(mode)};
  (void)c.store().put(k::kIpMode, v);
  c.set_ip_protect(now, mode != IpMode::Off);
  c.enforce_protection(now);
}

void set_mailbox_quota(Client& c, std::uint64_t bytes) {}

}  // namespace wxr::client
