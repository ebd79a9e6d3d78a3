#pragma once
// The keys a contact secret or a session gives: one place for every client module.
#include <string_view>

#include "base/secret.h"
#include "keys/blake3.h"
#include "keys/crypto.h"

namespace wxr::client {

// HKDF-SHA256 with salt "wxr/v1/contact" over the contact secret.
template <std::size_t N>
[[nodiscard]] Secret<N> contact_key(const Secret<32>& secret, std::string_view info) {
  return crypto::hkdf<N>("wxr/v1/contact", secret.view(), info);
}

// HKDF-SHA256 with salt "wxr/v1/invite" over an invite secret.
template <std::size_t N>
[[nodiscard]] Secret<N> invite_key(const Secret<32>& secret, std::string_view info) {
  return crypto::hkdf<N>("wxr/v1/invite", secret.view(), info);
}

// The first 16 bytes of BLAKE3 derive_key(context) over first followed by second:
// the form of the client's conversation, receipt and forward ids.
[[nodiscard]] inline ByteArray<16> derived_id16(std::string_view context, ByteView first,
                                                ByteView second) {
  Bytes material(first.begin(), first.end());
  material.insert(material.end(), second.begin(), second.end());
  const Secret<32> d = blake3::derive_key(context, material);
  ByteArray<16> out{};
  std::copy_n(d.data(), out.size(), out.begin());
  return out;
}

// Tells whether both sides hold the same contact secret without revealing it.
[[nodiscard]] inline ByteArray<16> contact_check(const Secret<32>& secret) {
  const Secret<32> d = blake3::derive_key("wxr/v1/contact-check", secret.view());
  ByteArray<16> out{};
  std::copy_n(d.data(), out.size(), out.begin());
  return out;
}

// The contact secret bound to one session (the same at both ends).
[[nodiscard]] inline Secret<32> session_secret(const Secret<32>& exporter) {
  return crypto::hkdf<32>("wxr/v2/contact", exporter.view(), "secret");
}

}  // namespace wxr::client
