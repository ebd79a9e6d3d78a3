#include "messaging/ratchets.h"

#include <cstring>

#include "keys/blake3.h"
#include "keys/crypto.h"
#include "keys/kem.h"
#include "base/hex.h"
#include "base/wire.h"

namespace wxr::ratchet {
namespace {

constexpr std::string_view kSidLabel = "wxr/v3/ratchet-sid";
constexpr std::uint32_t kKemInterval = 2;

// The id whose hex_lower form is text; nothing for any other text.
std::optional<ContactId> id_from_hex(std::string_view text) {
  return hex_array<32>(text, HexCase::Lower);
}

RatchetParams fixed_params(const ContactId& own, const ContactId& contact,
                           const Secret<32>& secret) {
  RatchetParams p;
  p.secret = Key<32>(secret);
  const bool own_high =
      std::lexicographical_compare(contact.begin(), contact.end(), own.begin(), own.end());
  p.key_hi = own_high ? own : contact;
  p.key_lo = own_high ? contact : own;
  p.kem_interval = kKemInterval;
  p.suite = Suite{Suite::kChaCha};
  return p;
}

template <std::size_t N>
Secret<N> secret_at(ByteView b, std::size_t at) {
  return Secret<N>::from(b.subspan(at, N));
}

PrekeyBundle bundle_of(const Pending& p) {
  return PrekeyBundle{p.sid, crypto::KemSecret(p.kem_seed.clone()).public_key(),
                      crypto::DhSecret(p.dh_secret.clone()).public_key()};
}

}  // namespace

Sid session_id(const Secret<32>& secret) {
  const Secret<32> k = blake3::derive_key(kSidLabel, secret.view());
  Sid sid{};
  std::memcpy(sid.data(), k.data(), sid.size());
  return sid;
}

std::string ratchet_key(const ContactId& contact) {
  return std::string(kSessionPrefix) + hex_lower(contact);
}

std::string prekey_key(const ContactId& contact) {
  return std::string(kPrekeyPrefix) + hex_lower(contact);
}

std::size_t Ratchets::IdHash::operator()(const ContactId& id) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

Ratchets Ratchets::load(const Store& store) {
  Ratchets r;
  for (const std::string& key : store.keys(kSessionPrefix)) {
    auto id = id_from_hex(std::string_view(key).substr(kSessionPrefix.size()));
    if (!id) continue;
    auto value = store.get(key);
    if (!value || value->size() < 17) continue;
    auto session = Session::from_bytes(ByteView(*value).subspan(17));
    if (session) {
      Live live{std::move(*session), {}, (*value)[16] == 1};
      std::memcpy(live.sid.data(), value->data(), live.sid.size());
      r.live_.insert_or_assign(*id, std::move(live));
    }
    secure_wipe(value->data(), value->size());
  }
  for (const std::string& key : store.keys(kPrekeyPrefix)) {
    auto id = id_from_hex(std::string_view(key).substr(kPrekeyPrefix.size()));
    if (!id) continue;
    auto value = store.get(key);
    if (!value) continue;
    if (value->size() == kPrekeyRecordLen) {
      Pending p{
          {}, secret_at<32>(*value, 16), secret_at<32>(*value, 48), secret_at<64>(*value, 80)};
      std::memcpy(p.sid.data(), value->data(), p.sid.size());
      r.pending_.insert_or_assign(*id, std::move(p));
    }
    secure_wipe(value->data(), value->size());
  }
  return r;
}

PrekeyBundle Ratchets::new_prekey(Store& store, const ContactId& contact,
                                  const Secret<32>& secret) {
  Pending p{session_id(secret), secret.clone(), crypto::random_secret<32>(),
            crypto::random_secret<64>()};
  SecretBytes record;
  record.append(p.sid);
  record.append(p.secret.view());
  record.append(p.dh_secret.view());
  record.append(p.kem_seed.view());
  (void)store.put(prekey_key(contact), record.view());

  PrekeyBundle bundle = bundle_of(p);
  pending_.insert_or_assign(contact, std::move(p));
  return bundle;
}

PrekeyBundle Ratchets::offer_prekey(Store& store, const ContactId& contact,
                                    const Secret<32>& secret) {
  if (const auto it = pending_.find(contact);
      it != pending_.end() && crypto::ct_eq(it->second.secret.view(), secret.view())) {
    return bundle_of(it->second);
  }
  return new_prekey(store, contact, secret);
}

bool Ratchets::initiate(Store& store, const ContactId& own, const ContactId& contact,
                        const Secret<32>& secret, const Sid& sid, ByteView kem_public,
                        const ByteArray<32>& dh_public) {
  if (!crypto::ct_eq(session_id(secret), sid)) return false;
  PeerPrekey prekey{Bytes(kem_public.begin(), kem_public.end()), dh_public};
  auto session = Session::initiate(fixed_params(own, contact, secret), prekey);
  if (!session) return false;
  live_.insert_or_assign(contact, Live{std::move(*session), sid, false});
  (void)save(store, contact);
  return true;
}

std::optional<Bytes> Ratchets::seal(Store& store, const ContactId& contact, ByteView plaintext) {
  auto it = live_.find(contact);
  if (it == live_.end()) return std::nullopt;
  auto message = it->second.session.encrypt(plaintext);
  if (!message) return std::nullopt;
  if (!save(store, contact)) return std::nullopt;
  return std::move(*message);
}

std::optional<Opened> Ratchets::open(Store& store, const ContactId& own, const ContactId& contact,
                                     ByteView message) {
  if (auto it = live_.find(contact); it != live_.end()) {
    if (auto plaintext = it->second.session.decrypt(message)) {
      it->second.confirmed = true;
      (void)save(store, contact);
      return Opened{std::move(*plaintext), false};
    }
  }
  auto pending = pending_.find(contact);
  if (pending == pending_.end()) return std::nullopt;
  // respond wipes the secrets it is given; the prekey must survive a failure.
  const Pending& p = pending->second;
  PrekeySecrets copies{p.kem_seed.clone(), p.dh_secret.clone()};
  Session session = Session::respond(fixed_params(own, contact, p.secret), copies);
  auto plaintext = session.decrypt(message);
  if (!plaintext) return std::nullopt;
  const Sid sid = p.sid;
  pending_.erase(pending);
  (void)store.del(prekey_key(contact));
  live_.insert_or_assign(contact, Live{std::move(session), sid, true});
  (void)save(store, contact);
  return Opened{std::move(*plaintext), true};
}

Sid Ratchets::sid(const ContactId& contact) const {
  auto it = live_.find(contact);
  return it == live_.end() ? Sid{} : it->second.sid;
}

void Ratchets::forget(Store& store, const ContactId& contact) {
  live_.erase(contact);
  pending_.erase(contact);
  (void)store.del(ratchet_key(contact));
  (void)store.del(prekey_key(contact));
}

bool Ratchets::save(Store& store, const ContactId& contact) {
  auto it = live_.find(contact);
  if (it == live_.end()) return false;
  const SecretBytes session = it->second.session.to_bytes();
  SecretBytes record;
  record.append(it->second.sid);
  const std::uint8_t confirmed = it->second.confirmed ? 1 : 0;
  record.append({&confirmed, 1});
  record.append(session.view());
  return store.put(ratchet_key(contact), record.view()).has_value();
}

}  // namespace wxr::ratchet
