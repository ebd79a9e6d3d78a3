/*
 * Creates, encodes and checks signed statements by one identity about another. The signature
 * covers a label and the fields but not the version byte; decode() only parses, so valid() must
 * run before a result counts.
 */
#include "keys/attest.h"

#include <algorithm>

#include "base/wire.h"

namespace wxr::attest {
namespace {

constexpr std::string_view kLabel = "wxr/v1/vouch";

// Both bounds are written without sums that could wrap on a hostile time.
bool within_window(std::uint64_t time, std::uint64_t now) {
  // The future bound is inclusive, the lifetime exclusive: an age of exactly kLifetimeS is already
  // too old.
  if (time > now) return time - now <= kMaxFutureS;
  return now - time < kLifetimeS;
}

}  // namespace

Attestation Attestation::create(const crypto::Identity& attester, const ByteArray<32>& subject,
                                std::uint64_t time) {
  Attestation a;
  a.attester = attester.public_key();
  a.subject = subject;
  a.time = time;
  a.sig = attester.sign(a.signing_bytes());
  return a;
}

Bytes Attestation::signing_bytes() const {
  wire::Writer w;
  w.buffer().reserve(kLabel.size() + 32 + 32 + 8);
  w.put(as_bytes(kLabel)).put(attester).put(subject).put_u64(time);
  return std::move(w).finish();
}

ByteArray<kEncodedLen> Attestation::encode() const {
  wire::Writer w;
  w.buffer().reserve(kEncodedLen);
  w.put_u8(kVersion).put(attester).put(subject).put_u64(time).put(sig);
  ByteArray<kEncodedLen> out;
  // The fields make 1 + 32 + 32 + 8 + 64 = 137 bytes; kEncodedLen must equal that, as this copy
  // has no bound.
  std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
  return out;
}

std::optional<Attestation> Attestation::decode(ByteView bytes) {
  // The length test must come before bytes[0]. Bytes past kEncodedLen are ignored.
  if (bytes.size() < kEncodedLen || bytes[0] != kVersion) return std::nullopt;
  wire::Reader r(bytes.subspan(1, kEncodedLen - 1));
  Attestation a;
  // The length is checked above, so none of these reads can fail.
  a.attester = *r.array<32>();
  a.subject = *r.array<32>();
  a.time = *r.u64();
  a.sig = *r.array<64>();
  return a;
}

bool Attestation::valid(std::uint64_t now) const {
  if (attester == subject) return false;
  if (!within_window(time, now)) return false;
  return crypto::verify(attester, signing_bytes(), sig);
}

bool Attestation::counts_for_me(std::uint64_t now, const ByteArray<32>& key, bool trusted) const {
  // The signature is checked last, only for a trusted, matching key.
  return trusted && attester == key && valid(now);
}

}  // namespace wxr::attest
