// Contact verification: comparing safety codes, attestations between the two
// sides on stream 12, and recorded key changes.
#include <algorithm>

#include "client/client.h"
#include "client/store_keys.h"
#include "client/verify.h"
#include "keys/blake3.h"
#include "messaging/framing.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

constexpr std::uint64_t kAttestStream = 12;
constexpr std::uint8_t kAttestTag = 0x02;

bool holds_hash(const std::optional<Bytes>& v, const ByteArray<32>& h) {
  return v && v->size() == h.size() && std::equal(h.begin(), h.end(), v->begin());
}

}  // namespace

namespace verify {

ByteArray<32> attest_hash(std::string_view text) {
  std::string digits;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  return blake3::derive_key("wxr/v2/safety-attest", as_bytes(digits)).array();
}

}  // namespace verify

bool Client::set_verified(const Id32& contact, bool on, std::optional<std::string_view> code) {
  if (!t_.contacts.contains(contact)) return false;
  if (!on) {
    (void)store_->del(k::key(k::kVerified, contact));
    (void)store_->del(k::key(k::kVerifyAttest, contact));
    return false;
  }
  const ByteArray<32> h = verify_hash(contact);
  if ((code && verify::attest_hash(*code) != h) || key_changed(contact)) {
    return is_verified(contact);
  }
  (void)store_->put(k::key(k::kVerified, contact), h);
  (void)store_->del(k::key(k::kVerifyAttest, contact));
  return true;
}

bool Client::attest_pending(const Id32& contact) const {
  if (key_changed(contact)) return false;
  return holds_hash(store_->get(k::key(k::kVerifyAttest, contact)), verify_hash(contact));
}

bool Client::accept_attest(const Id32& contact) {
  return attest_pending(contact) && set_verified(contact, true, std::nullopt);
}

bool Client::send_verify_attest(const Id32& contact) {
  if (!is_verified(contact) || is_blocked(contact)) return false;
  (void)store_->put(k::key(k::kVerifyOut, contact), verify_hash(contact));
  flush_verify_attest(contact);
  return true;
}

void Client::flush_verify_attest(const Id32& contact) {
  const std::string key = k::key(k::kVerifyOut, contact);
  const std::optional<Bytes> v = store_->get(key);
  if (!v) return;
  const ByteArray<32> h = verify_hash(contact);
  if (!holds_hash(v, h) || !is_verified(contact)) {
    (void)store_->del(key);
    return;
  }
  ConnEntry* conn = conn_for(contact);
  if (!conn) return;
  Bytes msg{kAttestTag};
  msg.insert(msg.end(), h.begin(), h.end());
  const auto framed = Framer::frame(msg);
  if (!framed) return;
  conn->conn.stream_send(kAttestStream, *framed);
  (void)store_->del(key);
}

void Client::mark_key_changed(const Id32& contact) {
  const std::uint8_t one[] = {0x01};
  (void)store_->put(k::key(k::kKeyChanged, contact), one);
  const bool was_verified = has_stored(k::key(k::kVerified, contact));
  for (std::string_view prefix : {k::kVerified, k::kVerifyAttest, k::kVerifyOut}) {
    (void)store_->del(k::key(prefix, contact));
  }
  queue(ClientEvent::KeyChanged{contact, was_verified});
}

// Both roots of an account come from one seed, so no honest account pairs the
// pinned Ed25519 root with another post-quantum one: whoever signed such a list
// broke or stole the Ed25519 root. The held view (and the safety code) stays, and
// the user hears of it before anything more is sent to those devices.
void Client::contact_root_changed(const Id32& root) {
  std::vector<Id32> devices;
  for (const auto& [device, account] : t_.device_accounts) {
    if (account == root && t_.contacts.contains(device) && !key_changed(device)) {
      devices.push_back(device);
    }
  }
  for (const Id32& d : devices) mark_key_changed(d);
}

void Client::ack_key_change(const Id32& contact) {
  (void)store_->del(k::key(k::kKeyChanged, contact));
}

}  // namespace wxr
