#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "keys/blake3.h"
#include "keys/crypto.h"

namespace {

using wxr::Bytes;
using wxr::crypto::AeadKey;

wxr::Secret<32> bench_key() {
  wxr::Secret<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Arguments: payload size, suite (0 ChaCha20-Poly1305, 1 AES-256-GCM).
void AeadArgs(benchmark::internal::Benchmark* b) {
  for (int aes : {0, 1}) {
    for (int size : {64, 1180, 65536}) b->Args({size, aes});
  }
}

void BM_AeadSeal(benchmark::State& state) {
  const AeadKey key(state.range(1) != 0, bench_key());
  const Bytes pt(static_cast<std::size_t>(state.range(0)), 0x42);
  const Bytes ad(19, 1);
  Bytes out;
  out.reserve(pt.size() + wxr::crypto::kTagLen);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    out.clear();
    key.seal_append(counter++, ad, pt, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(state.range(1) ? "aes-256-gcm" : "chacha20-poly1305");
}
BENCHMARK(BM_AeadSeal)->Apply(AeadArgs);

void BM_AeadOpen(benchmark::State& state) {
  const AeadKey key(state.range(1) != 0, bench_key());
  const Bytes pt(static_cast<std::size_t>(state.range(0)), 0x42);
  const Bytes ad(19, 1);
  const Bytes sealed = key.seal(7, ad, pt);
  Bytes out(pt.size());
  for (auto _ : state) {
    if (!key.open_into(7, ad, sealed, out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(state.range(1) ? "aes-256-gcm" : "chacha20-poly1305");
}
BENCHMARK(BM_AeadOpen)->Apply(AeadArgs);

// The allocating form the session code may use.
void BM_AeadSealVector(benchmark::State& state) {
  const AeadKey key(state.range(1) != 0, bench_key());
  const Bytes pt(static_cast<std::size_t>(state.range(0)), 0x42);
  std::uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(key.seal(counter++, {}, pt));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AeadSealVector)->Args({1200, 0})->Args({1200, 1});

void BM_AeadKeySetup(benchmark::State& state) {
  const auto k = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(AeadKey(state.range(0) != 0, k));
}
BENCHMARK(BM_AeadKeySetup)->Arg(0)->Arg(1);

// Anchors for the wrapper: the bare EVP sequence on a context keyed once, and
// libsodium's ChaCha20-Poly1305 (what suite 1 used before).
void BM_RawEvpSeal(benchmark::State& state) {
  EVP_CIPHER* cipher =
      EVP_CIPHER_fetch(nullptr, state.range(1) ? "AES-256-GCM" : "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto key = bench_key();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  const Bytes pt(static_cast<std::size_t>(state.range(0)), 0x42);
  const Bytes ad(19, 1);
  Bytes out(pt.size() + wxr::crypto::kTagLen);
  std::uint8_t nonce[12] = {};
  int len = 0;
  for (auto _ : state) {
    ++nonce[11];
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(state.range(1) ? "aes-256-gcm" : "chacha20-poly1305");
}
BENCHMARK(BM_RawEvpSeal)->Args({1180, 0})->Args({1180, 1});

void BM_SodiumChaChaSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto key = bench_key();
  const Bytes pt(1180, 0x42);
  const Bytes ad(19, 1);
  Bytes out(pt.size() + wxr::crypto::kTagLen);
  std::uint8_t nonce[12] = {};
  for (auto _ : state) {
    ++nonce[11];
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, pt.data(), pt.size(), ad.data(),
                                              ad.size(), nullptr, nonce, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 1180);
}
BENCHMARK(BM_SodiumChaChaSeal);

void BM_Blake3Hash(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x17);
  for (auto _ : state) benchmark::DoNotOptimize(wxr::blake3::hash(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3Hash)->Arg(1024)->Arg(1 << 20);

void BM_Blake3KeyedHash(benchmark::State& state) {
  const Bytes data(1024, 0x17);
  const auto key = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(wxr::blake3::keyed_hash(key, data));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Blake3KeyedHash);

void BM_Hkdf32(benchmark::State& state) {
  const auto secret = bench_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(wxr::crypto::hkdf<32>("wxr/v1/bench", secret.view(), "info"));
  }
}
BENCHMARK(BM_Hkdf32);

void BM_HmacSha256(benchmark::State& state) {
  const auto key = bench_key();
  const Bytes msg(64, 3);
  for (auto _ : state) benchmark::DoNotOptimize(wxr::crypto::hmac_sha256(key.view(), msg));
}
BENCHMARK(BM_HmacSha256);

void BM_Sha256_1KiB(benchmark::State& state) {
  const Bytes data(1024, 5);
  for (auto _ : state) benchmark::DoNotOptimize(wxr::crypto::sha256(data));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Sha256_1KiB);

void BM_X25519(benchmark::State& state) {
  const auto a = wxr::crypto::DhSecret::generate();
  const auto peer = wxr::crypto::DhSecret::generate().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(a.dh(peer));
}
BENCHMARK(BM_X25519);

void BM_X25519PublicKey(benchmark::State& state) {
  const auto a = wxr::crypto::DhSecret::generate();
  for (auto _ : state) benchmark::DoNotOptimize(a.public_key());
}
BENCHMARK(BM_X25519PublicKey);

void BM_Ed25519Sign(benchmark::State& state) {
  const auto id = wxr::crypto::Identity::generate();
  const Bytes msg(256, 9);
  for (auto _ : state) benchmark::DoNotOptimize(id.sign(msg));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto id = wxr::crypto::Identity::generate();
  const Bytes msg(256, 9);
  const auto sig = id.sign(msg);
  for (auto _ : state) {
    if (!wxr::crypto::verify(id.public_key(), msg, sig)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_Random32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wxr::crypto::random_bytes<32>());
}
BENCHMARK(BM_Random32);

}  // namespace
