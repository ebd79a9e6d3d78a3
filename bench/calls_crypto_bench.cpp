// Per-packet cost of the call crypto: SFrame protection of one media frame, the
// media signature and its card check, key derivation and live-invite decoding. The
// anchors beside them are the bare EVP AES-128-GCM sequence on one reused context
// and the landed raw aes_gcm_seal, which builds the key schedule on every call;
// crypto_bench's BM_AeadSeal and BM_Ed25519Sign/Verify are run next to these.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "calls/live.h"
#include "calls/mediasig.h"
#include "calls/sframe.h"
#include "calls/util.h"
#include "keys/crypto.h"

namespace {

using namespace wxr::calls;
using wxr::Bytes;

constexpr std::size_t kFrame = 1127;   // the media plaintext
constexpr std::size_t kPacket = 1063;  // a meeting-media packet before its signature

const Bytes& base_key() {
  static const Bytes k(16, 0x5c);
  return k;
}

void BM_SFrameEncrypt(benchmark::State& state) {
  const auto key = sframe::SFrameKey::derive(base_key(), 0x512);
  const Bytes pt(kFrame, 0x42);
  std::uint64_t ctr = 0;
  for (auto _ : state) benchmark::DoNotOptimize(key.encrypt(0x512, ctr++, pt));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_SFrameEncrypt);

void BM_SFrameDecrypt(benchmark::State& state) {
  const auto key = sframe::SFrameKey::derive(base_key(), 0x512);
  const Bytes frame = key.encrypt(0x512, 99'999, Bytes(kFrame, 0x42));
  for (auto _ : state) {
    auto opened = key.decrypt(frame);
    if (!opened) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_SFrameDecrypt);

// The floor: EVP's AES-128-GCM keyed once, nonce, header as AAD, data and tag.
void BM_RawEvpAes128GcmSeal(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const Bytes key(16, 0x5c);
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  const Bytes pt(kFrame, 0x42);
  const Bytes ad(4, 1);
  Bytes out(pt.size() + 16);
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
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_RawEvpAes128GcmSeal);

// What a frame would cost through the landed one-shot form (schedule per call).
void BM_AesGcmSealPerCallSchedule(benchmark::State& state) {
  const Bytes key(16, 0x5c);
  const Bytes pt(kFrame, 0x42);
  const Bytes ad(4, 1);
  wxr::ByteArray<12> nonce{};
  for (auto _ : state) {
    ++nonce[11];
    benchmark::DoNotOptimize(wxr::crypto::aes_gcm_seal(key, nonce, ad, pt));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_AesGcmSealPerCallSchedule);

Bytes media_packet() {
  Bytes p(kPacket, 0x21);
  p[12] = 0;
  const Bytes h = sframe::encode_header(0x512, 4242);
  std::copy(h.begin(), h.end(), p.begin() + 14);
  return p;
}

void BM_SignPacket(benchmark::State& state) {
  const auto id = util::Identity::from_seed(Bytes(32, 3));
  const Bytes plain = media_packet();
  Bytes p;
  p.reserve(plain.size() + mediasig::kSigLen);
  for (auto _ : state) {
    p.assign(plain.begin(), plain.end());
    mediasig::sign_packet(id, p);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignPacket);

void BM_CardCheckValid(benchmark::State& state) {
  const auto id = util::Identity::from_seed(Bytes(32, 3));
  Bytes p = media_packet();
  mediasig::sign_packet(id, p);
  mediasig::MediaCard cards;
  cards.put({0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21}, {5, id.public_key()});
  for (auto _ : state) {
    if (cards.check(p) != mediasig::CardCheck::Valid) state.SkipWithError("not valid");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CardCheckValid);

// A sender's whole per-packet work in a signed meeting: seal the frame, sign the packet.
void BM_SealAndSignPacket(benchmark::State& state) {
  const auto key = sframe::SFrameKey::derive(base_key(), 0x512);
  const auto id = util::Identity::from_seed(Bytes(32, 3));
  const Bytes media(kPacket - 14 - 20, 0x42);  // fits the packet with its header and tag
  std::uint64_t ctr = 0;
  for (auto _ : state) {
    Bytes p(14, 0x21);
    const Bytes frame = key.encrypt(0x512, ctr++, media);
    p.insert(p.end(), frame.begin(), frame.end());
    mediasig::sign_packet(id, p);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealAndSignPacket);

void BM_SFrameDerive(benchmark::State& state) {
  std::uint64_t kid = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sframe::SFrameKey::derive(base_key(), kid++));
}
BENCHMARK(BM_SFrameDerive);

void BM_LiveInviteDecode(benchmark::State& state) {
  const auto host = wxr::crypto::Identity::from_seed(wxr::Secret<32>{});
  const std::string text =
      live::LiveInvite::create(host, "Friday night live from the studio", 1'700'000'000)
          .invite.encode();
  for (auto _ : state) {
    auto inv = live::LiveInvite::decode(text);
    if (!inv) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(inv);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveInviteDecode);

}  // namespace
