// The offline mesh's hooks: the per-contact secret by which it recognises contacts
// on the local network, and dialing a contact at the address the mesh saw it at.
#include <algorithm>

#include "client/client.h"
#include "client/derive.h"
#include "keys/crypto.h"

namespace wxr {

using client::Id32;

namespace {

constexpr std::size_t kMaxAnnounced = 8;  // as many as a hello carries

}  // namespace

std::vector<std::pair<Id32, Secret<32>>> Client::nearby_secrets() const {
  std::vector<std::pair<Id32, Secret<32>>> out;
  for (const auto& [identity, contact] : t_.contacts) {
    if (contact.revoked || (config_.ip_protect && !has_consent(identity, true))) continue;
    out.emplace_back(identity,
                     crypto::hkdf<32>("wxr/v1/nearby", contact.secret.view(), as_bytes("mesh")));
  }
  return out;
}

void Client::dial_nearby(std::uint64_t now, const Id32& identity, const SocketAddr& address) {
  const auto contact = t_.contacts.find(identity);
  if (contact == t_.contacts.end()) return;
  if (!consent_for_addr(identity, address)) {
    queue(ClientEvent::DirectConsentNeeded{identity, client::is_local_ip(address)});
    return;
  }
  std::vector<SocketAddr>& addrs = t_.announced_addrs[identity];
  std::erase(addrs, address);
  addrs.insert(addrs.begin(), address);
  if (addrs.size() > kMaxAnnounced) addrs.resize(kMaxAnnounced);
  if (t_.connection_index.contains(identity)) return;
  const Secret<32>& s = contact->second.secret;
  (void)node_.connect(now, Path::direct(address), client::contact_key<16>(s, "psk-id").array(),
                      client::contact_key<32>(s, "psk"), identity);
}

}  // namespace wxr
