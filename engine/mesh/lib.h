#pragma once
// The mesh's small utilities: random bytes, ChaCha20-Poly1305 sealing with a caller
// nonce, the mesh clock, and the seeded hash of the router's tables.
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/secret.h"
#include "runtime/clock.h"

namespace wxr::mesh {

// A 16-byte mesh name: bundle ids, content ids, scope tags, ack secrets.
using Id16 = ByteArray<16>;

// The mesh clock: Unix milliseconds that never go backwards (wxr::now_ms).
using wxr::now_ms;

// Fills out from the OS random source in requests of at most 256 bytes; stops the
// engine with "os rng" when the source fails.
void fill_random(std::span<std::uint8_t> out);

// N fresh random bytes, for the sizes the mesh uses.
template <std::size_t N>
requires(N == 4 || N == 8 || N == 12 || N == 16 || N == 32) [[nodiscard]] ByteArray<N> random() {
  ByteArray<N> out;
  fill_random(out);
  return out;
}

// ChaCha20-Poly1305 (RFC 8439): ciphertext then its 16-byte tag. Stops the engine
// with "aead encrypt" when the cipher fails.
[[nodiscard]] Bytes seal(const Secret<32>& key, const ByteArray<12>& nonce, ByteView aad,
                         ByteView plaintext);

// Hash of a 16-byte id for the router's tables: SipHash-1-3 under a key drawn once
// per process, since peers choose many of the ids (Hello entries, receipt ids).
struct IdHash {
  [[nodiscard]] std::size_t operator()(const Id16& id) const noexcept;
};

}  // namespace wxr::mesh
