#include "keys/crypto.h"

#include <errno.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

// The provider's own cipher functions, looked up once per cipher. The EVP layer of
// OpenSSL 3.0 asks the context for its IV length by parameter name on every init,
// which costs more per packet than the rest of the call's bookkeeping together, so
// the per-message calls go to the provider directly; the result is the same
// algorithm implementation with the same bytes.
struct CipherFns {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_params = nullptr;
  void* provctx = nullptr;

  [[nodiscard]] bool complete() const {
    return newctx && freectx && einit && dinit && update && final && get_params && set_params &&
           provctx;
  }
};

void take_fn(CipherFns& f, const OSSL_DISPATCH& d) {
  switch (d.function_id) {
    case OSSL_FUNC_CIPHER_NEWCTX:
      f.newctx = OSSL_FUNC_cipher_newctx(&d);
      break;
    case OSSL_FUNC_CIPHER_FREECTX:
      f.freectx = OSSL_FUNC_cipher_freectx(&d);
      break;
    case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
      f.einit = OSSL_FUNC_cipher_encrypt_init(&d);
      break;
    case OSSL_FUNC_CIPHER_DECRYPT_INIT:
      f.dinit = OSSL_FUNC_cipher_decrypt_init(&d);
      break;
    case OSSL_FUNC_CIPHER_UPDATE:
      f.update = OSSL_FUNC_cipher_update(&d);
      break;
    case OSSL_FUNC_CIPHER_FINAL:
      f.final = OSSL_FUNC_cipher_final(&d);
      break;
    case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
      f.get_params = OSSL_FUNC_cipher_get_ctx_params(&d);
      break;
    case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
      f.set_params = OSSL_FUNC_cipher_set_ctx_params(&d);
      break;
    default:
      break;
  }
}

// The functions of the implementation the fetched cipher came from; stops when its
// provider does not offer them all.
CipherFns lookup_fns(const EVP_CIPHER* cipher) {
  CipherFns f;
  const OSSL_PROVIDER* prov = cipher ? EVP_CIPHER_get0_provider(cipher) : nullptr;
  int no_cache = 0;
  const OSSL_ALGORITHM* algs =
      prov ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache) : nullptr;
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; ++a) {
    const std::string_view names(a->algorithm_names);
    if (!EVP_CIPHER_is_a(cipher, std::string(names.substr(0, names.find(':'))).c_str())) continue;
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) take_fn(f, *d);
    break;
  }
  if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  f.provctx = prov ? OSSL_PROVIDER_get0_provider_ctx(prov) : nullptr;
  if (!f.complete()) stop("aead encrypt");
  return f;
}

const CipherFns& fns_of(const EVP_CIPHER* cipher) {
  static const CipherFns aes128 = lookup_fns(aes_gcm_cipher(16));
  static const CipherFns aes256 = lookup_fns(aes_gcm_cipher(32));
  static const CipherFns chacha = lookup_fns(chacha_cipher());
  if (cipher == aes_gcm_cipher(16)) return aes128;
  if (cipher == aes_gcm_cipher(32)) return aes256;
  if (cipher == chacha_cipher()) return chacha;
  stop("aead encrypt");
}

// One direction of one key: the provider's context, keyed once, keeping the key
// schedule until it is freed (which cleanses it).
struct CipherCtx {
  const CipherFns* fns = nullptr;
  void* ctx = nullptr;
  CipherCtx(const EVP_CIPHER* cipher, bool encrypt, ByteView key) : fns(&fns_of(cipher)) {
    ctx = fns->newctx(fns->provctx);
    const bool ok = ctx != nullptr && (encrypt ? fns->einit : fns->dinit)(
                                          ctx, key.data(), key.size(), nullptr, 0, nullptr) == 1;
    if (!ok) stop("aead encrypt");
  }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() {
    if (ctx) fns->freectx(ctx);
  }
};

OSSL_PARAM tag_param(std::uint8_t* tag) {
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen);
}

// Associated data goes in as an update without output; nothing of it is written.
bool add_ad(const CipherCtx& c, ByteView ad) {
  std::size_t len = 0;
  return ad.empty() || c.fns->update(c.ctx, nullptr, &len, ad.size(), ad.data(), ad.size()) == 1;
}

// AES-GCM and ChaCha20-Poly1305 share one flow: a context keyed once, then per
// message the nonce (their default 12 bytes), the associated data, the data and
// the tag.
void aead_seal(const CipherCtx& c, const std::uint8_t* nonce, ByteView ad, ByteView plaintext,
               std::uint8_t* out) {
  std::size_t len = 0;
  bool ok = c.fns->einit(c.ctx, nullptr, 0, nonce, kNonceLen, nullptr) == 1 && add_ad(c, ad);
  if (ok && !plaintext.empty()) {
    ok = c.fns->update(c.ctx, out, &len, plaintext.size(), plaintext.data(), plaintext.size()) == 1;
  }
  if (ok) ok = c.fns->final(c.ctx, out + plaintext.size(), &len, 0) == 1;
  if (ok) {
    OSSL_PARAM params[] = {tag_param(out + plaintext.size()), OSSL_PARAM_construct_end()};
    ok = c.fns->get_params(c.ctx, params) == 1;
  }
  if (!ok) stop("aead encrypt");
}

// Decrypts sealed (ciphertext || tag, at least a tag long) into out; false when the
// tag fails, with whatever was written left for the caller to wipe.
bool aead_open(const CipherCtx& c, const std::uint8_t* nonce, ByteView ad, ByteView sealed,
               std::uint8_t* out) {
  const std::size_t n = sealed.size() - kTagLen;
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + n, kTagLen);  // out may overwrite sealed in place
  std::size_t len = 0;
  bool ok = c.fns->dinit(c.ctx, nullptr, 0, nonce, kNonceLen, nullptr) == 1 && add_ad(c, ad);
  if (ok && n != 0) ok = c.fns->update(c.ctx, out, &len, n, sealed.data(), n) == 1;
  if (ok) {
    OSSL_PARAM params[] = {tag_param(tag), OSSL_PARAM_construct_end()};
    ok = c.fns->set_params(c.ctx, params) == 1;
  }
  if (ok) ok = c.fns->final(c.ctx, out + n, &len, 0) == 1;
  return ok;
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
  const CipherCtx c(cipher, true, key);
  Bytes out(plaintext.size() + kTagLen);
  aead_seal(c, nonce.data(), ad, plaintext, out.data());
  return out;
}

std::optional<Bytes> raw_open(const EVP_CIPHER* cipher, ByteView key,
                              const ByteArray<kNonceLen>& nonce, ByteView ad, ByteView sealed) {
  const CipherCtx c(cipher, false, key);
  return open_to_vector(
      sealed, [&](std::uint8_t* out) { return aead_open(c, nonce.data(), ad, sealed, out); });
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
  Impl(bool is_aes, const EVP_CIPHER* cipher, ByteView key)
      : aes(is_aes), enc(cipher, true, key), dec(cipher, false, key) {}
};

AeadKey::AeadKey(bool aes, const Secret<32>& key)
    : impl_(std::make_unique<Impl>(aes, aes ? aes_gcm_cipher(key.size()) : chacha_cipher(),
                                   key.view())) {}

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
  aead_seal(impl_->enc, counter_nonce(counter).data(), ad, plaintext, out.data());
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
  if (ok) ok = aead_open(impl_->dec, counter_nonce(counter).data(), ad, sealed, out.data());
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
  explicit Impl(ByteView key)
      : enc(aes_gcm_cipher(16), true, key), dec(aes_gcm_cipher(16), false, key) {
    g_aes128_alive.fetch_add(1, std::memory_order_relaxed);
  }
  ~Impl() { g_aes128_alive.fetch_sub(1, std::memory_order_relaxed); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

Aes128GcmKey::Aes128GcmKey(const Secret<16>& key) : impl_(std::make_unique<Impl>(key.view())) {}

Aes128GcmKey::~Aes128GcmKey() = default;
Aes128GcmKey::Aes128GcmKey(Aes128GcmKey&&) noexcept = default;
Aes128GcmKey& Aes128GcmKey::operator=(Aes128GcmKey&&) noexcept = default;

std::size_t Aes128GcmKey::seal_into(const ByteArray<kNonceLen>& nonce, ByteView ad,
                                    ByteView plaintext, std::span<std::uint8_t> out) const {
  if (out.size() < plaintext.size() + kTagLen) stop("aead encrypt");
  aead_seal(impl_->enc, nonce.data(), ad, plaintext, out.data());
  return plaintext.size() + kTagLen;
}

bool Aes128GcmKey::open_into(const ByteArray<kNonceLen>& nonce, ByteView ad, ByteView sealed,
                             std::span<std::uint8_t> out) const {
  bool ok = sealed.size() >= kTagLen && out.size() >= sealed.size() - kTagLen;
  if (ok) ok = aead_open(impl_->dec, nonce.data(), ad, sealed, out.data());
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
