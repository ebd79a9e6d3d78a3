#include "keys/pqsig.h"

#include "keys/crypto.h"
#include "keys/mldsa.h"
#include "base/stop.h"

namespace wxr::crypto {

RootPq RootPq::from_root_seed(const Secret<32>& root_seed) {
  const auto xi = hkdf<32>("wxr/v2/root-ml-dsa", root_seed.view(), "ml-dsa-65");
  return from_xi(xi);
}

RootPq RootPq::from_xi(const Secret<32>& xi) { return RootPq(mldsa::SigningKey(xi)); }

RootPq::RootPq(mldsa::SigningKey key)
    : key_(std::move(key)), public_(key_.public_key().begin(), key_.public_key().end()) {}

Bytes RootPq::sign(ByteView message, std::string_view context) const {
  // Every context in use is a short constant label; a long one is a caller's bug.
  if (context.size() >= mldsa::kMaxContextLen) stop("ctx < 255 B");
  const ByteArray<32> rnd{};  // deterministic signing
  const auto sig = key_.sign(message, as_bytes(context), rnd);
  return Bytes(sig->begin(), sig->end());
}

bool pq_verify(ByteView public_key, ByteView message, ByteView signature,
               std::string_view context) {
  return mldsa::verify(public_key, message, as_bytes(context), signature);
}

}  // namespace wxr::crypto
