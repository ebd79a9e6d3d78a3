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

std::vector<SocketAddr> candidate_addrs(const Client& c) {
  std::vector<SocketAddr> out;
  auto add = [&](const SocketAddr& a) {
    if (out.size() < 8 && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  const auto& locals = c.net().local_candidates;
  for (const SocketAddr& a : locals) {
    if (a.is_v6()) add(a);
  }
  for (const SocketAddr& a : locals) {
    if (a.is_v4()) add(a);
  }
  if (const auto pub = c.public_addr()) add(*pub);
  const auto& obs = c.tables().stun_observations;
  for (auto it = obs.rbegin(); it != obs.rend(); ++it) add(it->observed);
  return out;
}

std::optional<ByteArray<16>> saved_conv(const Client& c) {
  if (!c.own_list()) return std::nullopt;
  const Secret<16> id =
      crypto::hkdf_salt<16>(as_bytes("wxr/v1/saved"), c.own_list()->root_ed, as_bytes("conv"));
  ByteArray<16> out{};
  std::copy(id.view().begin(), id.view().end(), out.begin());
  return out;
}

void set_mailbox_quota(Client& c, std::uint64_t bytes) {}

}  // namespace wxr::client
