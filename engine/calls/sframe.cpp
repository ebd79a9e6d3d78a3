#include "calls/sframe.h"

#include <algorithm>
#include <string_view>

namespace wxr::calls::sframe {
namespace {

constexpr std::string_view kKeyLabel = "SFrame 1.0 Secret key ";
constexpr std::string_view kSaltLabel = "SFrame 1.0 Secret salt ";
constexpr std::uint8_t kXFlag = 0x80;
constexpr std::uint8_t kYFlag = 0x08;

// Bytes of v without leading zero bytes (at least 1).
std::size_t min_len(std::uint64_t v) {
  std::size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

void put_be(std::uint64_t v, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

std::uint64_t get_be(const std::uint8_t* in, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | in[i];
  return v;
}

// Writes the header to out (at least kMaxHeaderLen bytes) and returns its length.
std::size_t write_header(std::uint64_t kid, std::uint64_t ctr, std::uint8_t* out) {
  std::size_t pos = 1;
  std::uint8_t config = 0;
  if (kid < 8) {
    config |= static_cast<std::uint8_t>(kid << 4);
  } else {
    const std::size_t n = min_len(kid);
    config |= static_cast<std::uint8_t>(kXFlag | (n - 1) << 4);
    put_be(kid, n, out + pos);
    pos += n;
  }
  if (ctr < 8) {
    config |= static_cast<std::uint8_t>(ctr);
  } else {
    const std::size_t n = min_len(ctr);
    config |= static_cast<std::uint8_t>(kYFlag | (n - 1));
    put_be(ctr, n, out + pos);
    pos += n;
  }
  out[0] = config;
  return pos;
}

// info = label || KID (8 bytes) || suite (2 bytes).
Bytes info_of(std::string_view label, std::uint64_t kid) {
  Bytes info(label.begin(), label.end());
  info.resize(label.size() + 10);
  put_be(kid, 8, info.data() + label.size());
  put_be(kSuite, 2, info.data() + label.size() + 8);
  return info;
}

}  // namespace

Bytes encode_header(std::uint64_t kid, std::uint64_t ctr) {
  std::uint8_t buf[kMaxHeaderLen];
  const std::size_t n = write_header(kid, ctr, buf);
  return Bytes(buf, buf + n);
}

std::optional<Header> decode_header(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t b = bytes[0];
  Header h;
  std::size_t pos = 1;
  if (b & kXFlag) {
    const std::size_t n = ((b >> 4) & 7) + 1;
    if (bytes.size() < pos + n) return std::nullopt;
    h.kid = get_be(bytes.data() + pos, n);
    pos += n;
  } else {
    h.kid = (b >> 4) & 7;
  }
  if (b & kYFlag) {
    const std::size_t n = (b & 7) + 1;
    if (bytes.size() < pos + n) return std::nullopt;
    h.ctr = get_be(bytes.data() + pos, n);
    pos += n;
  } else {
    h.ctr = b & 7;
  }
  h.len = pos;
  return h;
}

namespace sframe_testing {

Material Material::derive(ByteView base_key, std::uint64_t kid) {
  Material m;  // Extract with an empty salt, then Expand; hkdf wipes its PRK
  crypto::hkdf_salt_into({}, base_key, info_of(kKeyLabel, kid), m.key.span());
  crypto::hkdf_salt_into({}, base_key, info_of(kSaltLabel, kid), m.salt.span());
  return m;
}

ByteArray<crypto::kNonceLen> Material::nonce(const SFrameKey& key, std::uint64_t ctr) {
  return key.nonce(ctr);
}

Bytes Material::encrypt(const SFrameKey& key, std::uint64_t kid, std::uint64_t ctr,
                        ByteView metadata, ByteView plaintext) {
  return key.seal(kid, ctr, metadata, plaintext);
}

std::optional<Opened> Material::decrypt(const SFrameKey& key, ByteView frame, ByteView metadata) {
  return key.open(frame, metadata);
}

}  // namespace sframe_testing

SFrameKey SFrameKey::derive(ByteView base_key, std::uint64_t kid) {
  const auto m = sframe_testing::Material::derive(base_key, kid);
  return SFrameKey(m.key, m.salt);  // m, the frame key with it, is wiped on return
}

SFrameKey::SFrameKey(const Secret<16>& key, const Secret<kSaltLen>& salt)
    : cipher_(key), salt_(salt.clone()) {}

SFrameKey::SFrameKey(SFrameKey&& other) noexcept
    : cipher_(std::move(other.cipher_)), salt_(std::move(other.salt_)) {}

SFrameKey& SFrameKey::operator=(SFrameKey&& other) noexcept {
  if (this != &other) {
    salt_.wipe();  // the old salt goes through a wipe, not just an overwrite
    cipher_ = std::move(other.cipher_);
    salt_ = std::move(other.salt_);
  }
  return *this;
}

ByteArray<crypto::kNonceLen> SFrameKey::nonce(std::uint64_t ctr) const {
  ByteArray<crypto::kNonceLen> n = salt_.array();
  for (std::size_t i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(ctr >> (56 - 8 * i));
  return n;
}

Bytes SFrameKey::seal(std::uint64_t kid, std::uint64_t ctr, ByteView metadata,
                      ByteView plaintext) const {
  std::uint8_t header[kMaxHeaderLen];
  const std::size_t hlen = write_header(kid, ctr, header);
  Bytes frame(hlen + plaintext.size() + kTagLen);
  std::copy(header, header + hlen, frame.data());
  const auto body = std::span(frame).subspan(hlen);
  auto n = nonce(ctr);  // salt XOR CTR: wiped, since it gives the salt away
  if (metadata.empty()) {
    cipher_.seal_into(n, ByteView(header, hlen), plaintext, body);
  } else {
    Bytes aad(header, header + hlen);
    aad.insert(aad.end(), metadata.begin(), metadata.end());
    cipher_.seal_into(n, aad, plaintext, body);
  }
  secure_wipe(n.data(), n.size());
  return frame;
}

std::optional<Opened> SFrameKey::open(ByteView frame, ByteView metadata) const {
  const auto h = decode_header(frame);
  if (!h || frame.size() < h->len + kTagLen) return std::nullopt;
  Bytes with_metadata;
  ByteView aad = frame.first(h->len);
  if (!metadata.empty()) {
    with_metadata.assign(aad.begin(), aad.end());
    with_metadata.insert(with_metadata.end(), metadata.begin(), metadata.end());
    aad = with_metadata;
  }
  Opened out{h->kid, h->ctr, Bytes(frame.size() - h->len - kTagLen)};
  auto n = nonce(h->ctr);
  const bool ok = cipher_.open_into(n, aad, frame.subspan(h->len), out.plaintext);
  secure_wipe(n.data(), n.size());
  if (!ok) return std::nullopt;
  return out;
}

Bytes SFrameKey::encrypt(std::uint64_t kid, std::uint64_t ctr, ByteView plaintext) const {
  return seal(kid, ctr, {}, plaintext);
}

std::optional<Opened> SFrameKey::decrypt(ByteView frame) const { return open(frame, {}); }

}  // namespace wxr::calls::sframe
