#pragma once
// Primitives of the onion library: HKDF, the BLAKE3 key stream, the Lioness
// wide-block cipher, constant-time comparison and X25519 with an all-zero check.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::onion::crypto {

// HKDF-SHA256 (RFC 5869) into out. The lengths used are small constants: an empty
// out or one above 8,160 bytes stops the program ("hkdf output length is a small
// constant"). out must not overlap the inputs.
void hkdf_into(ByteView salt, ByteView input_key, ByteView info, std::span<std::uint8_t> out);
[[nodiscard]] SecretBytes hkdf(ByteView salt, ByteView input_key, ByteView info,
                               std::size_t length);

// XORs buffer in place with the key stream of key (BLAKE3 keyed over the empty
// input, read as extendable output) starting at byte offset of the stream.
void xor_stream(const Secret<32>& key, std::uint64_t offset, std::span<std::uint8_t> buffer);

// True when a and b have the same length and bytes. Equal lengths take the same
// time whatever the contents; unequal lengths return false at once.
[[nodiscard]] bool ct_eq(ByteView a, ByteView b);

// X25519 (RFC 7748, the scalar clamped at use). Nothing when the result is all zero
// or point is not 32 bytes.
[[nodiscard]] std::optional<Secret<32>> x25519(const Secret<32>& scalar, ByteView point);
// X25519 with the base point 9: the public key of scalar.
[[nodiscard]] ByteArray<32> x25519_base(const Secret<32>& scalar);

namespace lioness {

inline constexpr std::size_t kKeyLen = 128;

// Lioness over the whole buffer in place under a 128-byte key (four 32-byte
// subkeys). Buffers of 32 bytes or fewer are left unchanged.
void encrypt(const Secret<kKeyLen>& key, std::span<std::uint8_t> buffer);
void decrypt(const Secret<kKeyLen>& key, std::span<std::uint8_t> buffer);

}  // namespace lioness
}  // namespace wxr::onion::crypto
