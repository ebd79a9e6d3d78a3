// Contact rendezvous records in the own DHT and the lookups that meet a contact at
// the relay its record names.
#include "client/rendezvous.h"

#include "base/time_units.h"
#include "base/wire.h"
#include "client/client.h"
#include "client/derive.h"

namespace wxr::client {

namespace {

constexpr std::uint64_t kRdvRepublish = 1'800 * kSecond;
constexpr std::uint64_t kRdvLife = 3'600;  // seconds

// The key a device signs its record for this contact with: publisher is its own
// identity key.
crypto::Identity rdv_signer(const Secret<32>& secret, const ByteArray<32>& publisher) {
  const Secret<32> seed = crypto::hkdf<32>("wxr/v1/contact-rv", secret.view(), publisher);
  return crypto::Identity::from_seed(seed);
}

}  // namespace

void Rendezvous::publish(std::uint64_t now) {
  if (!ctx_.config().relay) return;
  for (const auto& [peer, contact] : ctx_.client().contacts()) publish_record(now, contact.secret);
  next_publish_ = now + kRdvRepublish;
}

void Rendezvous::publish_record(std::uint64_t now, const Secret<32>& s) {
  const std::optional<SocketAddr>& relay = ctx_.config().relay;
  if (!relay) return;
  wire::Writer w;
  addr::write_addr(w, *relay);
  const Bytes value = invite::seal_blob(contact_key<32>(s, "rv-enc"), ctx_.id(), w.bytes());
  auto record = dht::Record::sign(rdv_signer(s, ctx_.id()), contact_key<32>(s, "rv-salt").array(),
                                  now, now / kSecond + kRdvLife, value);
  if (record) (void)ctx_.client().dht().put(now, *record);
}

// The record under the old secret names a key the contact no longer looks up.
void Rendezvous::contact_record_moved(std::uint64_t now, const Id32& identity) {
  if (const Contact* c = ctx_.client().find_contact(identity)) publish_record(now, c->secret);
}

void Rendezvous::connect_contact(std::uint64_t now, const Id32& identity) {
  const Contact* c = ctx_.client().find_contact(identity);
  if (!c) return;
  const Secret<32>& s = c->secret;
  const dht::Key key = dht::Record::key_for(rdv_signer(s, identity).public_key(),
                                            contact_key<32>(s, "rv-salt").array());
  t_.lookups[ctx_.client().dht().start_lookup(
      now, key, dht::LookupKind{dht::LookupKind::FindValue{}})] = identity;
}

bool Rendezvous::on_lookup(std::uint64_t now, const dht::DhtEvent::LookupDone& d) {
  const auto it = t_.lookups.find(d.lookup);
  if (it == t_.lookups.end()) return false;
  const Id32 identity = it->second;
  t_.lookups.erase(it);
  on_record(now, identity, d.value);
  return true;
}

void Rendezvous::on_record(std::uint64_t now, const Id32& identity,
                           const std::optional<dht::Record>& record) {
  Client& client = ctx_.client();
  const Contact* c = client.find_contact(identity);
  if (!c) return;
  const Secret<32>& s = c->secret;
  std::optional<SocketAddr> relay;
  if (record && record->public_key == rdv_signer(s, identity).public_key()) {
    if (const auto plain =
            invite::open_blob(contact_key<32>(s, "rv-enc"), identity, record->value)) {
      wire::Reader r(*plain);
      if (auto a = addr::read_addr(r)) relay = *a;
    }
  }
  const Id32 token = contact_relay_token(s);
  if (!relay) {
    ctx_.queue(ClientEvent::ConnectFailed{token});
    return;
  }
  // Met meanwhile (say through the rendezvous slots): a second relayed session
  // would only contend with the live one.
  if (client.is_connected(identity)) return;
  client.start_relay_attempt(now, *relay, token, contact_key<32>(s, "signal-key"),
                             contact_key<16>(s, "psk-id").array(), contact_key<32>(s, "psk"),
                             identity);
}

}  // namespace wxr::client
