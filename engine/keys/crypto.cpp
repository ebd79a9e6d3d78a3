#include "keys/crypto.h"

#include <errno.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>

#include "base/stop.h"

namespace wxr::crypto {
namespace {

constexpr std::size_t kRandomChunk = 256;
constexpr std::size_t kSha256Len = 32;

// libsodium picks its fastest implementations in sodium_init; every entry point
// that reaches libsodium calls this first.
void sodium_ready() {
  static const bool ready = [] {
    if (sodium_init() < 0) stop("OS RNG unavailable: libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}

// Fetched once: implicit fetching by name on every call costs more than the hash.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* sha1_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_CIPHER* aes_gcm_cipher(std::size_t key_len) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (key_len == 16) return aes128;
  if (key_len == 32) return aes256;
  return nullptr;
}
const EVP_CIPHER* chacha_cipher() {
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return chacha;
}

// OpenSSL takes int lengths; the engine never comes near that limit.
int as_int(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) stop("aead encrypt");
  return static_cast<int>(n);
}

ByteArray<kNonceLen> counter_nonce(std::uint64_t counter) {
  ByteArray<kNonceLen> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// Incremental HMAC-SHA256; the context (and the key OpenSSL copied) is freed and
// cleansed on destruction.
class Hmac {
 public:
  explicit Hmac(ByteView key) : ctx_(EVP_MAC_CTX_new(hmac_mac())) {
    static const std::uint8_t kEmpty[1] = {0};
    // A null key means "keep the previous key" to OpenSSL, so an empty key is
    // passed as a valid pointer with length zero.
    const std::uint8_t* k = key.empty() ? kEmpty : key.data();
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, k, key.size(), params) != 1) stop("hmac");
  }
  ~Hmac() { EVP_MAC_CTX_free(ctx_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(ByteView data) {
    if (!data.empty() && EVP_MAC_update(ctx_, data.data(), data.size()) != 1) stop("hmac");
  }
  void finish(std::span<std::uint8_t, kSha256Len> out) {
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1 || len != kSha256Len) {
      stop("hmac");
    }
  }

 private:
  EVP_MAC_CTX* ctx_;
};

// The tag goes straight to the provider as a parameter: the ctrl interface would
// translate it into the same parameter on every call.
OSSL_PARAM tag_param(std::uint8_t* tag) {
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen);
}

// AES-GCM and ChaCha20-Poly1305 share one EVP flow: a context keyed once, then per
// message the nonce, the associated data, the data and the tag.
void evp_seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, ByteView ad, ByteView plaintext,
              std::uint8_t* out) {
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), as_int(ad.size()));
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), as_int(plaintext.size())) == 1;
  }
  if (ok) ok = EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) == 1;
  if (ok) {
    OSSL_PARAM params[] = {tag_param(out + plaintext.size()), OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_get_params(ctx, params) == 1;
  }
  if (!ok) stop("aead encrypt");
}

// Decrypts sealed (ciphertext || tag, at least a tag long) into out; false when the
// tag fails, with whatever was written left for the caller to wipe.
bool evp_open(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, ByteView ad, ByteView sealed,
              std::uint8_t* out) {
  const std::size_t n = sealed.size() - kTagLen;
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (n > kIntMax || ad.size() > kIntMax) return false;  // nothing this large is ever sealed
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + n, kTagLen);  // out may overwrite sealed in place
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), as_int(ad.size()));
  if (ok && n != 0) ok = EVP_DecryptUpdate(ctx, out, &len, sealed.data(), as_int(n)) == 1;
  if (ok) {
    OSSL_PARAM params[] = {tag_param(tag), OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  }
  if (ok) ok = EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  return ok;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

// Keys ctx for one direction of cipher; the key schedule stays in ctx. Both AEADs
// take the 12-byte nonce that is their default.
void evp_setup(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, bool encrypt, ByteView key) {
  const bool ok = ctx != nullptr && cipher != nullptr &&
                  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt) == 1;
  if (!ok) stop("aead encrypt");
}

// Runs decrypt into a fresh buffer; a failed open wipes whatever was written.
template <typename Decrypt>
std::optional<Bytes> open_to_vector(ByteView sealed, Decrypt&& decrypt) {
  if (sealed.size() < kTagLen) return std::nullopt;
  Bytes out(sealed.size() - kTagLen);
  if (!decrypt(out.data())) {
    secure_wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// One message under a key that is used once: the key schedule is built per call.
Bytes raw_seal(const EVP_CIPHER* cipher, ByteView key, const ByteArray<kNonceLen>& nonce,
               ByteView ad, ByteView plaintext) {
  CipherCtx c;
  evp_setup(c.ctx, cipher, true, key);
  Bytes out(plaintext.size() + kTagLen);
  evp_seal(c.ctx, nonce.data(), ad, plaintext, out.data());
  return out;
}

std::optional<Bytes> raw_open(const EVP_CIPHER* cipher, ByteView key,
                              const ByteArray<kNonceLen>& nonce, ByteView ad, ByteView sealed) {
  CipherCtx c;
  evp_setup(c.ctx, cipher, false, key);
  return open_to_vector(
      sealed, [&](std::uint8_t* out) { return evp_open(c.ctx, nonce.data(), ad, sealed, out); });
}

}  // namespace

// ---- randomness ----

bool try_fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(kRandomChunk, out.size() - done);
    const ssize_t got = getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void fill_random(std::span<std::uint8_t> out) {
  if (!try_fill_random(out)) stop(std::string("OS RNG unavailable: ") + std::strerror(errno));
}

std::uint64_t random_u64() {
  const auto b = random_bytes<8>();
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// ---- hashing and key derivation ----

ByteArray<32> sha256(ByteView data) {
  ByteArray<32> out;
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, sha256_md(), nullptr) != 1) {
    stop("sha256");
  }
  return out;
}

ByteArray<20> sha1(ByteView data) {
  ByteArray<20> out;
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, sha1_md(), nullptr) != 1) {
    stop("sha1");
  }
  return out;
}

ByteArray<32> hmac_sha256(ByteView key, ByteView data) {
  ByteArray<32> out;
  Hmac mac(key);
  mac.update(data);
  mac.finish(out);
  return out;
}

void hkdf_salt_into(ByteView salt, ByteView secret, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * kSha256Len) stop("hkdf length");
  Secret<kSha256Len> prk;
  {
    Hmac extract(salt);
    extract.update(secret);
    extract.finish(prk.span());
  }
  Secret<kSha256Len> block;
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    Hmac expand(prk.view());
    if (i > 1) expand.update(block.view());
    expand.update(info);
    expand.update(ByteView(&i, 1));
    expand.finish(block.span());
    const std::size_t take = std::min(kSha256Len, out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
}

void hkdf_into(std::string_view label, ByteView secret, ByteView info,
               std::span<std::uint8_t> out) {
  hkdf_salt_into(as_bytes(label), secret, info, out);
}

bool ct_eq(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- AeadKey ----

struct AeadKey::Impl {
  bool aes;
  CipherCtx enc;  // each keeps its key schedule, wiped when freed
  CipherCtx dec;
};

AeadKey::AeadKey(bool aes, const Secret<32>& key) : impl_(std::make_unique<Impl>()) {
  impl_->aes = aes;
  const EVP_CIPHER* cipher = aes ? aes_gcm_cipher(key.size()) : chacha_cipher();
  evp_setup(impl_->enc.ctx, cipher, true, key.view());
  evp_setup(impl_->dec.ctx, cipher, false, key.view());
}

AeadKey::~AeadKey() = default;
AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;

bool AeadKey::is_aes() const { return impl_->aes; }

Bytes AeadKey::seal(std::uint64_t counter, ByteView ad, ByteView plaintext) const {
  Bytes out;
  out.reserve(plaintext.size() + kTagLen);
  seal_append(counter, ad, plaintext, out);
  return out;
}

void AeadKey::seal_append(std::uint64_t counter, ByteView ad, ByteView plaintext,
                          Bytes& out) const {
  const std::size_t old = out.size();
  out.resize(old + plaintext.size() + kTagLen);
  seal_into(counter, ad, plaintext, std::span(out).subspan(old));
}

std::size_t AeadKey::seal_into(std::uint64_t counter, ByteView ad, ByteView plaintext,
                               std::span<std::uint8_t> out) const {
  if (out.size() < plaintext.size() + kTagLen) stop("aead encrypt");
  evp_seal(impl_->enc.ctx, counter_nonce(counter).data(), ad, plaintext, out.data());
  return plaintext.size() + kTagLen;
}

std::optional<Bytes> AeadKey::open(std::uint64_t counter, ByteView ad, ByteView sealed) const {
  return open_to_vector(sealed, [&](std::uint8_t* out) {
    return open_into(counter, ad, sealed, std::span<std::uint8_t>(out, sealed.size() - kTagLen));
  });
}

bool AeadKey::open_into(std::uint64_t counter, ByteView ad, ByteView sealed,
                        std::span<std::uint8_t> out) const {
  bool ok = sealed.size() >= kTagLen && out.size() >= sealed.size() - kTagLen;
  if (ok) ok = evp_open(impl_->dec.ctx, counter_nonce(counter).data(), ad, sealed, out.data());
  if (!ok && !out.empty()) secure_wipe(out.data(), out.size());
  return ok;
}

// ---- Aes128GcmKey ----

namespace {
std::atomic<std::size_t> g_aes128_alive{0};
}  // namespace

struct Aes128GcmKey::Impl {
  CipherCtx enc;  // each keeps its key schedule, cleansed when freed
  CipherCtx dec;
  Impl() { g_aes128_alive.fetch_add(1, std::memory_order_relaxed); }
  ~Impl() { g_aes128_alive.fetch_sub(1, std::memory_order_relaxed); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

Aes128GcmKey::Aes128GcmKey(const Secret<16>& key) : impl_(std::make_unique<Impl>()) {
  evp_setup(impl_->enc.ctx, aes_gcm_cipher(16), true, key.view());
  evp_setup(impl_->dec.ctx, aes_gcm_cipher(16), false, key.view());
}

Aes128GcmKey::~Aes128GcmKey() = default;
Aes128GcmKey::Aes128GcmKey(Aes128GcmKey&&) noexcept = default;
Aes128GcmKey& Aes128GcmKey::operator=(Aes128GcmKey&&) noexcept = default;

std::size_t Aes128GcmKey::seal_into(const ByteArray<kNonceLen>& nonce, ByteView ad,
                                    ByteView plaintext, std::span<std::uint8_t> out) const {
  if (out.size() < plaintext.size() + kTagLen) stop("aead encrypt");
  evp_seal(impl_->enc.ctx, nonce.data(), ad, plaintext, out.data());
  return plaintext.size() + kTagLen;
}

bool Aes128GcmKey::open_into(const ByteArray<kNonceLen>& nonce, ByteView ad, ByteView sealed,
                             std::span<std::uint8_t> out) const {
  bool ok = sealed.size() >= kTagLen && out.size() >= sealed.size() - kTagLen;
  if (ok) ok = evp_open(impl_->dec.ctx, nonce.data(), ad, sealed, out.data());
  if (!ok && !out.empty()) secure_wipe(out.data(), out.size());
  return ok;
}

namespace crypto_testing {
std::size_t aes128_keys_alive() { return g_aes128_alive.load(std::memory_order_relaxed); }
}  // namespace crypto_testing

// ---- raw AEADs ----

Bytes chacha_seal(const Secret<32>& key, const ByteArray<12>& nonce, ByteView ad,
                  ByteView plaintext) {
  return raw_seal(chacha_cipher(), key.view(), nonce, ad, plaintext);
}

std::optional<Bytes> chacha_open(const Secret<32>& key, const ByteArray<12>& nonce, ByteView ad,
                                 ByteView sealed) {
  return raw_open(chacha_cipher(), key.view(), nonce, ad, sealed);
}

Bytes xchacha_seal(const Secret<32>& key, const ByteArray<24>& nonce, ByteView ad,
                   ByteView plaintext) {
  sodium_ready();
  Bytes out(plaintext.size() + kTagLen);
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
          out.data(), out.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
          ad.data(), ad.size(), nullptr, nonce.data(), key.data()) != 0) {
    stop("aead encrypt");
  }
  return out;
}

std::optional<Bytes> xchacha_open(const Secret<32>& key, const ByteArray<24>& nonce, ByteView ad,
                                  ByteView sealed) {
  sodium_ready();
  return open_to_vector(sealed, [&](std::uint8_t* out) {
    const std::size_t n = sealed.size() - kTagLen;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
               out, nullptr, sealed.data(), n, sealed.data() + n, ad.data(), ad.size(),
               nonce.data(), key.data()) == 0;
  });
}

Bytes aes_gcm_seal(ByteView key, const ByteArray<12>& nonce, ByteView ad, ByteView plaintext) {
  return raw_seal(aes_gcm_cipher(key.size()), key, nonce, ad, plaintext);
}

std::optional<Bytes> aes_gcm_open(ByteView key, const ByteArray<12>& nonce, ByteView ad,
                                  ByteView sealed) {
  if (aes_gcm_cipher(key.size()) == nullptr) return std::nullopt;
  return raw_open(aes_gcm_cipher(key.size()), key, nonce, ad, sealed);
}

// ---- X25519 ----

DhSecret DhSecret::generate() { return DhSecret(random_secret<32>()); }

DhSecret DhSecret::from_identity_seed(const Secret<32>& seed) {
  return DhSecret(hkdf<32>("wxr/v1/static-dh", seed.view()));
}

ByteArray<32> DhSecret::public_key() const {
  sodium_ready();
  ByteArray<32> pub;
  if (crypto_scalarmult_base(pub.data(), secret_.data()) != 0) stop("x25519 base");
  return pub;
}

std::optional<Secret<32>> DhSecret::dh(ByteView peer_public) const {
  if (peer_public.size() != crypto_scalarmult_BYTES) return std::nullopt;
  sodium_ready();
  Secret<32> shared;
  // libsodium refuses small-order points and an all-zero result already; the
  // explicit check keeps the guarantee independent of the library version.
  const int rc = crypto_scalarmult(shared.data(), secret_.data(), peer_public.data());
  if (rc != 0 || sodium_is_zero(shared.data(), shared.size()) == 1) return std::nullopt;
  return shared;
}

// ---- Ed25519 ----

Identity Identity::from_seed(const Secret<32>& seed) {
  sodium_ready();
  Identity id;
  id.seed_ = seed.clone();
  if (crypto_sign_seed_keypair(id.public_.data(), id.expanded_.data(), seed.data()) != 0) {
    stop("ed25519 keypair");
  }
  return id;
}

Identity Identity::generate() { return from_seed(random_secret<32>()); }

Identity::~Identity() = default;

ByteArray<64> Identity::sign(ByteView message) const {
  ByteArray<64> sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data()) !=
      0) {
    stop("ed25519 sign");
  }
  return sig;
}

bool verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  sodium_ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace wxr::crypto
