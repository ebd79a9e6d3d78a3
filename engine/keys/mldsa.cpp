#include "keys/mldsa.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "base/stop.h"
#include "keys/keccak.h"
#include "keys/keccak_x4.h"
#include "keys/mldsa_poly.h"
#include "keys/simd.h"

namespace wxr::mldsa {
namespace {

using field::kQ;
using poly::kK;
using poly::kL;
using poly::kN;
constexpr std::int32_t kEta = 4;
constexpr std::int32_t kTau = 49;
constexpr std::size_t kOmega = 55;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::int32_t kBeta = kTau * kEta;
constexpr int kD = 13;

constexpr std::size_t kCTildeLen = 48;
constexpr std::size_t kT1PolyLen = 320;  // 10 bits per coefficient
constexpr std::size_t kZPolyLen = 640;   // 20 bits per coefficient
constexpr std::size_t kW1PolyLen = 128;  // 4 bits per coefficient
constexpr std::size_t kW1Len = kK * kW1PolyLen;
constexpr std::size_t kZOffset = kCTildeLen;
constexpr std::size_t kHintOffset = kZOffset + kL * kZPolyLen;
static_assert(kHintOffset + kOmega + kK == kSignatureLen);
static_assert(32 + kK * kT1PolyLen == kPublicKeyLen);

using poly::Poly;
using poly::PolyVec;
using Matrix = std::array<PolyVec<kL>, kK>;

// Wipes the value it holds when it goes out of scope.
template <typename T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe(&v, sizeof(T)); }
};

// ---- Polynomial arithmetic (keys/mldsa_poly.h), on AVX2 when the CPU has it ----

using poly::caddq;
using poly::centre;
using poly::freeze;

void ntt(Poly& w) { simd::avx2() ? poly::avx2::ntt(w) : poly::ntt(w); }
void intt(Poly& w) { simd::avx2() ? poly::avx2::intt(w) : poly::intt(w); }
template <std::size_t M>
void dot(Poly& acc, const PolyVec<M>& a, const PolyVec<M>& b) {
  simd::avx2() ? poly::avx2::dot(acc, a, b) : poly::dot(acc, a, b);
}
void mul(Poly& out, const Poly& a, const Poly& b) {
  simd::avx2() ? poly::avx2::mul(out, a, b) : poly::mul(out, a, b);
}

// 1 when some |coefficient| >= bound (coefficients centred), else 0; no branches.
template <std::size_t M>
std::uint32_t exceeds(const PolyVec<M>& v, std::int32_t bound) {
  std::uint32_t bad = 0;
  for (const auto& p : v) {
    bad |= simd::avx2() ? poly::avx2::exceeds(p, bound) : poly::exceeds(p, bound);
  }
  return bad;
}

// ---- Rounding ---------------------------------------------------------------

using poly::decompose_ct;

// ---- Sampling straight from the XOF stream ----------------------------------

constexpr std::size_t kShake128Rate = 168;
constexpr std::size_t kShake256Rate = 136;

// RejNTTPoly: A[r][s] from rho || s || r; parse_rej_ntt (keys/mldsa_poly.h) takes
// the values. A is public, so the number of blocks read may depend on it.
std::size_t parse_rej_ntt(Poly& a, std::size_t j, const std::uint8_t* buf, std::size_t len) {
  return simd::avx2() ? poly::avx2::parse_rej_ntt(a, j, buf, len)
                      : poly::parse_rej_ntt(a, j, buf, len);
}

constexpr std::size_t kMatrixFirstBlocks = 5;  // enough for 256 values nearly always

void rej_ntt_poly(Poly& a, ByteView rho, std::uint8_t s, std::uint8_t r) {
  auto xof = keccak::shake128();
  const std::uint8_t idx[2] = {s, r};
  xof.absorb(rho).absorb(idx);
  std::array<std::uint8_t, kMatrixFirstBlocks * kShake128Rate> buf;
  xof.squeeze(buf);
  std::size_t j = parse_rej_ntt(a, 0, buf.data(), buf.size());
  while (j < kN) {
    xof.squeeze(std::span(buf.data(), kShake128Rate));
    j = parse_rej_ntt(a, j, buf.data(), kShake128Rate);
  }
}

// The portable matrix, entry by entry in row-major order (the AVX2 build samples it
// through Streams below).
void expand_a(Matrix& a, ByteView rho) {
  for (std::size_t e = 0; e < kK * kL; ++e) {
    rej_ntt_poly(a[e / kL][e % kL], rho, static_cast<std::uint8_t>(e % kL),
                 static_cast<std::uint8_t>(e / kL));
  }
}

// RejBoundedPoly for eta = 4: half-bytes below 9 map to 4 - b. The stores are
// unconditional so only the number of bytes read depends on the seed. Takes from buf
// into out from position j on; returns the new count.
using BoundedOut = std::array<std::int32_t, kN + 1>;
std::size_t parse_bounded(BoundedOut& out, std::size_t j, const std::uint8_t* buf,
                          std::size_t len) {
  for (std::size_t pos = 0; pos < len && j < kN; ++pos) {
    const std::uint32_t lo = buf[pos] & 15u, hi = buf[pos] >> 4;
    out[j] = kEta - static_cast<std::int32_t>(lo);
    j += (lo - 9u) >> 31;  // lo < 9
    out[j] = kEta - static_cast<std::int32_t>(hi);
    j += ((hi - 9u) >> 31) & ((j - kN) >> 63);  // hi < 9 and j < 256
  }
  return j;
}

constexpr std::size_t kBoundedFirstBlocks = 2;

void rej_bounded_poly(Poly& a, ByteView rho, std::uint16_t r) {
  auto xof = keccak::shake256();
  const std::uint8_t idx[2] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8)};
  xof.absorb(rho).absorb(idx);
  Wiped<std::array<std::uint8_t, kBoundedFirstBlocks * kShake256Rate>> buf;
  Wiped<BoundedOut> out;
  xof.squeeze(buf.v);
  std::size_t j = parse_bounded(out.v, 0, buf.v.data(), buf.v.size());
  while (j < kN) {
    xof.squeeze(std::span(buf.v.data(), kShake256Rate));
    j = parse_bounded(out.v, j, buf.v.data(), kShake256Rate);
  }
  std::memcpy(a.data(), out.v.data(), sizeof(a));
}

// count polynomials a[i] with r = first + i, one by one (the AVX2 build samples them
// through Streams below).
void rej_bounded_polys(Poly* const a[], std::size_t count, ByteView rho, std::uint16_t first) {
  for (std::size_t i = 0; i < count; ++i) {
    rej_bounded_poly(*a[i], rho, static_cast<std::uint16_t>(first + i));
  }
}

// The AVX2 sampling: the streams of one operation that wait for nothing else (matrix
// entries, the secret vectors, the hash of the public key where it is needed) share
// the four lanes of one Keccak state, the longest first, so that lanes seldom idle.
class Streams {
 public:
  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams() { secure_wipe(bounded_, n_bounded_ * sizeof(Bounded)); }

  // SHAKE256(in) to 64 bytes, into out.
  void digest64(ByteView in, std::uint8_t* out) {
    add({in, {}, kShake256Rate, 0x1f, &take_64, out});
  }

  // Every entry of a; A[r][s] = RejNTTPoly(rho || s || r).
  void matrix(Matrix& a, ByteView rho) {
    for (std::size_t e = 0; e < kK * kL; ++e) {
      std::uint8_t* idx = suffix_[n_];
      idx[0] = static_cast<std::uint8_t>(e % kL);
      idx[1] = static_cast<std::uint8_t>(e / kL);
      entries_[e] = {&a[e / kL][e % kL], 0};
      add({rho, ByteView(idx, 2), kShake128Rate, 0x1f, &take_entry, &entries_[e]});
    }
  }

  // out[i] = RejBoundedPoly(rho || first + i), for count <= kL + kK.
  void bounded(Poly* const out[], std::size_t count, ByteView rho, std::uint16_t first) {
    for (std::size_t i = 0; i < count; ++i) {
      if (n_bounded_ == kL + kK) stop("mldsa: streams");
      const auto r = static_cast<std::uint16_t>(first + i);
      std::uint8_t* idx = suffix_[n_];
      idx[0] = static_cast<std::uint8_t>(r);
      idx[1] = static_cast<std::uint8_t>(r >> 8);
      Bounded& b = bounded_[n_bounded_++];
      b.dst = out[i];
      b.j = 0;
      add({rho, ByteView(idx, 2), kShake256Rate, 0x1f, &take_bounded, &b});
    }
  }

  void run() const { keccak::run_x4(std::span(jobs_, n_)); }

 private:
  static constexpr std::size_t kMaxJobs = 1 + kK * kL + kK + kL;

  struct Entry {
    Poly* out;
    std::size_t j;
  };
  struct Bounded {
    BoundedOut out;
    Poly* dst;
    std::size_t j;
  };
  static bool take_entry(void* ctx, const std::uint8_t* block) {
    auto& e = *static_cast<Entry*>(ctx);
    e.j = parse_rej_ntt(*e.out, e.j, block, kShake128Rate);
    return e.j >= kN;
  }
  static bool take_bounded(void* ctx, const std::uint8_t* block) {
    auto& b = *static_cast<Bounded*>(ctx);
    b.j = parse_bounded(b.out, b.j, block, kShake256Rate);
    if (b.j < kN) return false;
    std::memcpy(b.dst->data(), b.out.data(), sizeof(Poly));
    return true;
  }
  static bool take_64(void* ctx, const std::uint8_t* block) {
    std::memcpy(ctx, block, 64);
    return true;
  }

  void add(const keccak::LaneJob& job) {
    if (n_ == kMaxJobs) stop("mldsa: streams");
    jobs_[n_++] = job;
  }

  keccak::LaneJob jobs_[kMaxJobs];
  std::uint8_t suffix_[kMaxJobs][2] = {};
  Entry entries_[kK * kL] = {};
  Bounded bounded_[kK + kL];  // [0, n_bounded_) in use, the rest never written
  std::size_t n_ = 0, n_bounded_ = 0;
};

// ExpandMask: y[r] = gamma1 - (20-bit value) from H(rho'' || kappa + r).
constexpr std::size_t kMaskBlocks = (kZPolyLen + kShake256Rate - 1) / kShake256Rate;

void mask_poly(Poly& y, const std::uint8_t* buf) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint8_t* b = &buf[5 * i];
    const std::uint32_t c0 = b[0] | (b[1] << 8) | ((b[2] & 0x0fu) << 16);
    const std::uint32_t c1 = (b[2] >> 4) | (b[3] << 4) | (b[4] << 12);
    y[2 * i] = kGamma1 - static_cast<std::int32_t>(c0);
    y[2 * i + 1] = kGamma1 - static_cast<std::int32_t>(c1);
  }
}

void expand_mask(PolyVec<kL>& y, ByteView rho, std::uint16_t kappa) {
  static_assert(kL == 5);
  const auto index = [&](std::size_t r, std::uint8_t idx[2]) {
    const auto n = static_cast<std::uint16_t>(kappa + r);
    idx[0] = static_cast<std::uint8_t>(n);
    idx[1] = static_cast<std::uint8_t>(n >> 8);
  };
  Wiped<std::uint8_t[4][kMaskBlocks * kShake256Rate]> buf;
  std::size_t r = 0;
  if (simd::avx2()) {
    std::uint8_t idx[4][2];
    for (std::size_t k = 0; k < 4; ++k) index(k, idx[k]);
    keccak::ShakeX4 xof(kShake256Rate, rho, idx);
    xof.squeeze_blocks({buf.v[0], buf.v[1], buf.v[2], buf.v[3]}, kMaskBlocks);
    for (; r < 4; ++r) mask_poly(y[r], buf.v[r]);
  }
  for (; r < kL; ++r) {
    std::uint8_t idx[2];
    index(r, idx);
    auto xof = keccak::shake256();
    xof.absorb(rho).absorb(idx);
    xof.squeeze(std::span(buf.v[0], kZPolyLen));
    mask_poly(y[r], buf.v[0]);
  }
}

// The AVX2 form: mask polynomials drawn four nonces at a time in the order the
// attempts take them (kappa, kappa + 1, ...), so that one attempt's fifth shares
// its batch with the next attempt's first three instead of a scalar stream of its
// own. The same polynomials as expand_mask.
struct MaskBatch {
  PolyVec<4> y;
  std::uint16_t first = 0;  // the nonce of y[0]
  std::size_t taken = 4;    // y[0 .. taken) are used up
};

void expand_mask_x4(PolyVec<kL>& y, ByteView rho, std::uint16_t kappa, MaskBatch& b) {
  for (std::size_t r = 0; r < kL; ++r) {
    const auto nonce = static_cast<std::uint16_t>(kappa + r);
    if (b.taken == 4 || static_cast<std::uint16_t>(b.first + b.taken) != nonce) {
      std::uint8_t idx[4][2];
      for (std::size_t k = 0; k < 4; ++k) {
        const auto n = static_cast<std::uint16_t>(nonce + k);
        idx[k][0] = static_cast<std::uint8_t>(n);
        idx[k][1] = static_cast<std::uint8_t>(n >> 8);
      }
      Wiped<std::uint8_t[4][kMaskBlocks * kShake256Rate]> buf;
      keccak::ShakeX4 xof(kShake256Rate, rho, idx);
      xof.squeeze_blocks({buf.v[0], buf.v[1], buf.v[2], buf.v[3]}, kMaskBlocks);
      // The mask's values are packed as z's are (gamma1 minus 20 bits).
      for (std::size_t k = 0; k < 4; ++k) poly::avx2::unpack_z(buf.v[k], b.y[k]);
      b.first = nonce;
      b.taken = 0;
    }
    y[r] = b.y[b.taken++];
  }
}

// SampleInBall. When signing, the swap touches every position so that memory
// access does not depend on the challenge of an attempt that gets rejected.
template <bool kHidePositions>
void sample_in_ball(Poly& c, ByteView ctilde) {
  auto xof = keccak::shake256();
  xof.absorb(ctilde);
  std::array<std::uint8_t, kShake256Rate> buf;
  xof.squeeze(buf);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{buf[i]} << (8 * i);
  std::size_t pos = 8;
  std::array<std::uint8_t, kN> cb{};  // coefficients as bytes: 0, 1 or 0xff (-1)
  for (std::size_t i = kN - kTau; i < kN; ++i) {
    std::uint8_t j;
    do {
      if (pos == buf.size()) {
        xof.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    const auto sign = static_cast<std::uint8_t>(1 | -static_cast<std::uint8_t>(signs & 1));
    signs >>= 1;
    if constexpr (kHidePositions) {
      simd::avx2() ? poly::avx2::ball_swap_hidden(cb, i, j, sign)
                   : poly::ball_swap_hidden(cb, i, j, sign);
    } else {
      cb[i] = cb[j];
      cb[j] = sign;
    }
  }
  for (std::size_t k = 0; k < kN; ++k) c[k] = static_cast<std::int8_t>(cb[k]);
  secure_wipe(buf.data(), buf.size());
  secure_wipe(cb.data(), cb.size());
}

// ---- Encodings --------------------------------------------------------------

void w1_encode(const PolyVec<kK>& w1, std::uint8_t* out) {
  for (const auto& p : w1) {
    simd::avx2() ? poly::avx2::pack_w1(p, out) : poly::pack_w1(p, out);
    out += kW1PolyLen;
  }
}

// HintBitUnpack; false for indexes out of order, counts past omega or going
// backwards, and non-zero padding.
bool hint_unpack(const std::uint8_t* y, PolyVec<kK>& h) {
  for (auto& p : h) p.fill(0);
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    const std::size_t end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const std::size_t first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (std::size_t i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

void absorb_mu_prefix(keccak::Sponge& h, const ByteArray<64>& tr, ByteView context) {
  const std::uint8_t head[2] = {0, static_cast<std::uint8_t>(context.size())};
  h.absorb(tr).absorb(head).absorb(context);
}

}  // namespace

// ---- Field helpers ----------------------------------------------------------

namespace field {
Split power2round(std::int32_t r) {
  const std::int32_t r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  return {r1, r - (r1 << kD)};
}
Split decompose(std::int32_t r) { return decompose_ct(r); }
std::int32_t use_hint(bool hint, std::int32_t r) {
  const auto [r1, r0] = decompose_ct(r);
  if (!hint) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}
}  // namespace field

// ---- Keys -------------------------------------------------------------------

struct SigningKey::Expanded {
  ByteArray<32> rho;
  ByteArray<32> key;  // K
  ByteArray<64> tr;
  PublicKey pk;
  Matrix a;  // NTT domain
  PolyVec<kL> s1;
  PolyVec<kK> s2;
  PolyVec<kK> t0;

  Expanded() = default;
  Expanded(const Expanded&) = delete;
  Expanded& operator=(const Expanded&) = delete;
  ~Expanded() { secure_wipe(this, sizeof(*this)); }
};

namespace {

void keygen(SigningKey::Expanded& k, const Secret<32>& xi) {
  Wiped<std::array<std::uint8_t, 128>> seeds;  // rho || rho' || K
  const std::uint8_t dims[2] = {kK, kL};
  auto h = keccak::shake256();
  h.absorb(xi.view()).absorb(dims);
  h.squeeze(seeds.v);
  std::memcpy(k.rho.data(), seeds.v.data(), 32);
  std::memcpy(k.key.data(), seeds.v.data() + 96, 32);
  const ByteView rho_prime(seeds.v.data() + 32, 64);

  Poly* secrets[kL + kK];
  for (std::size_t r = 0; r < kL; ++r) secrets[r] = &k.s1[r];
  for (std::size_t r = 0; r < kK; ++r) secrets[kL + r] = &k.s2[r];
  if (simd::avx2()) {
    const auto streams = std::make_unique_for_overwrite<Streams>();
    streams->matrix(k.a, k.rho);
    streams->bounded(secrets, kL + kK, rho_prime, 0);
    streams->run();
  } else {
    expand_a(k.a, k.rho);
    rej_bounded_polys(secrets, kL + kK, rho_prime, 0);
  }

  for (auto& p : k.s1) ntt(p);
  Wiped<Poly> t;
  std::memcpy(k.pk.data(), k.rho.data(), 32);
  for (std::size_t i = 0; i < kK; ++i) {
    dot(t.v, k.a[i], k.s1);
    intt(t.v);
    Poly t1;
    for (std::size_t n = 0; n < kN; ++n) {
      const auto [hi, lo] = field::power2round(freeze(t.v[n] + k.s2[i][n]));
      t1[n] = hi;
      k.t0[i][n] = lo;
    }
    std::uint8_t* out = k.pk.data() + 32 + i * kT1PolyLen;
    simd::avx2() ? poly::avx2::pack_t1(t1, out) : poly::pack_t1(t1, out);
  }
}

// What only signing needs: s2 and t0 in NTT form, and tr.
void prepare_signing(SigningKey::Expanded& k) {
  for (auto& p : k.s2) ntt(p);
  for (auto& p : k.t0) ntt(p);
  keccak::shake256(k.pk, k.tr);
}

// Everything one signing attempt computes, wiped as a whole afterwards.
struct SignScratch {
  ByteArray<64> rho2;  // rho''
  PolyVec<kL> y, z;
  PolyVec<kK> w, w1, cs2, ct0, h;
  Poly c, cs1;
  std::array<std::uint8_t, kW1Len> w1_bytes;
  ByteArray<kCTildeLen> ctilde;
  MaskBatch mask;
  ~SignScratch() { secure_wipe(this, sizeof(*this)); }
};

// y from the mask stream, w = A y in [0, q), its high bits, c~ and c in NTT form.
void commit(const SigningKey::Expanded& k, const Mu& mu, std::uint16_t kappa, SignScratch& s) {
  simd::avx2() ? expand_mask_x4(s.y, s.rho2, kappa, s.mask) : expand_mask(s.y, s.rho2, kappa);
  s.z = s.y;
  for (auto& p : s.z) ntt(p);  // y in the NTT domain, for now
  for (std::size_t i = 0; i < kK; ++i) {
    dot(s.w[i], k.a[i], s.z);
    intt(s.w[i]);
    simd::avx2() ? poly::avx2::high_bits(s.w[i], s.w1[i]) : poly::high_bits(s.w[i], s.w1[i]);
  }
  w1_encode(s.w1, s.w1_bytes.data());
  auto h = keccak::shake256();
  h.absorb(mu).absorb(s.w1_bytes);
  h.squeeze(s.ctilde);
  sample_in_ball<true>(s.c, s.ctilde);
  ntt(s.c);
}

// z = y + c s1; 1 when some |z| >= gamma1 - beta.
std::uint32_t respond(const SigningKey::Expanded& k, SignScratch& s) {
  for (std::size_t j = 0; j < kL; ++j) {
    mul(s.cs1, s.c, k.s1[j]);
    intt(s.cs1);
    simd::avx2() ? poly::avx2::add_centred(s.z[j], s.y[j], s.cs1)
                 : poly::add_centred(s.z[j], s.y[j], s.cs1);
  }
  return exceeds(s.z, kGamma1 - kBeta);
}

// The low bits of w - c s2, c t0 and the hints; 1 when one of their bounds fails.
std::uint32_t make_hints(const SigningKey::Expanded& k, SignScratch& s) {
  std::uint32_t bad = 0, hints = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    mul(s.cs2[i], s.c, k.s2[i]);
    intt(s.cs2[i]);
    mul(s.ct0[i], s.c, k.t0[i]);
    intt(s.ct0[i]);
    bad |= simd::avx2() ? poly::avx2::hints(s.w[i], s.cs2[i], s.ct0[i], s.h[i], hints)
                        : poly::hints(s.w[i], s.cs2[i], s.ct0[i], s.h[i], hints);
  }
  bad |= exceeds(s.ct0, kGamma2);
  bad |= (static_cast<std::uint32_t>(kOmega) - hints) >> 31;  // more than omega hints
  return bad & 1;
}

// One attempt with counter kappa; every check runs whatever the others say, so
// only the number of attempts shows. True when the result may be released.
bool sign_attempt(const SigningKey::Expanded& k, const Mu& mu, std::uint16_t kappa,
                  SignScratch& s) {
  commit(k, mu, kappa, s);
  const std::uint32_t reject = respond(k, s) | make_hints(k, s);
  return reject == 0;
}

void encode_signature(const SignScratch& s, Signature& sig) {
  std::memcpy(sig.data(), s.ctilde.data(), kCTildeLen);
  for (std::size_t j = 0; j < kL; ++j) {
    std::uint8_t* out = sig.data() + kZOffset + j * kZPolyLen;
    simd::avx2() ? poly::avx2::pack_z(s.z[j], out) : poly::pack_z(s.z[j], out);
  }
  std::uint8_t* y = sig.data() + kHintOffset;
  std::memset(y, 0, kOmega + kK);
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t n = 0; n < kN; ++n)
      if (s.h[i][n]) y[index++] = static_cast<std::uint8_t>(n);
    y[kOmega + i] = static_cast<std::uint8_t>(index);
  }
}

}  // namespace

SigningKey::SigningKey(const Secret<32>& xi) : k_(std::make_unique<Expanded>()) {
  keygen(*k_, xi);
  prepare_signing(*k_);
}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

const PublicKey& SigningKey::public_key() const { return k_->pk; }
const ByteArray<64>& SigningKey::tr() const { return k_->tr; }

Signature SigningKey::sign_mu(const Mu& mu, const ByteArray<32>& rnd) const {
  auto s = std::make_unique<SignScratch>();
  auto h = keccak::shake256();
  h.absorb(k_->key).absorb(rnd).absorb(mu);
  h.squeeze(s->rho2);
  std::uint16_t kappa = 0;
  while (!sign_attempt(*k_, mu, kappa, *s)) kappa = static_cast<std::uint16_t>(kappa + kL);
  Signature sig;
  encode_signature(*s, sig);
  return sig;
}

std::optional<Signature> SigningKey::sign(ByteView message, ByteView context,
                                          const ByteArray<32>& rnd) const {
  const auto mu = message_representative(k_->tr, message, context);
  if (!mu) return std::nullopt;
  return sign_mu(*mu, rnd);
}

PublicKey public_key(const Secret<32>& xi) {
  const auto k = std::make_unique<SigningKey::Expanded>();
  keygen(*k, xi);
  return k->pk;
}

std::optional<Mu> message_representative(const ByteArray<64>& tr, ByteView message,
                                         ByteView context) {
  if (context.size() > kMaxContextLen) return std::nullopt;
  auto h = keccak::shake256();
  absorb_mu_prefix(h, tr, context);
  h.absorb(message);
  Mu mu;
  h.squeeze(mu);
  return mu;
}

namespace {

struct VerifyScratch {
  PolyVec<kL> z;
  PolyVec<kK> h;
  Matrix a;
  Poly c, t1, acc;
  std::array<std::uint8_t, kW1Len> w1_bytes;
};

// sigDecode: z and the hints; false when the hints are malformed or z is out of range.
bool decode_signature(ByteView sig, VerifyScratch& v) {
  for (std::size_t j = 0; j < kL; ++j) {
    const std::uint8_t* in = sig.data() + kZOffset + j * kZPolyLen;
    simd::avx2() ? poly::avx2::unpack_z(in, v.z[j]) : poly::unpack_z(in, v.z[j]);
  }
  if (!hint_unpack(sig.data() + kHintOffset, v.h)) return false;
  return exceeds(v.z, kGamma1 - kBeta) == 0;
}

}  // namespace

namespace {

// What the signature is checked against: mu itself, or the message and context to
// derive it from with tr = H(public key).
struct MuInput {
  const Mu* mu = nullptr;
  ByteView message, context;
};

bool verify_core(ByteView public_key, const MuInput& in, ByteView signature) {
  if (public_key.size() != kPublicKeyLen || signature.size() != kSignatureLen) return false;
  // Every field is written before it is read, so it is not cleared first.
  auto v = std::make_unique_for_overwrite<VerifyScratch>();
  if (!decode_signature(signature, *v)) return false;

  const ByteView ctilde = signature.first(kCTildeLen);
  sample_in_ball<false>(v->c, ctilde);
  ntt(v->c);
  for (auto& p : v->z) ntt(p);
  // H(public key), when needed, beside the matrix on AVX2.
  ByteArray<64> tr;
  if (simd::avx2()) {
    const auto streams = std::make_unique_for_overwrite<Streams>();
    if (!in.mu) streams->digest64(public_key, tr.data());
    streams->matrix(v->a, public_key.first(32));
    streams->run();
  } else {
    if (!in.mu) keccak::shake256(public_key, tr);
    expand_a(v->a, public_key.first(32));
  }
  Mu derived;
  if (!in.mu) {
    const auto mu = message_representative(tr, in.message, in.context);
    if (!mu) return false;
    derived = *mu;
  }
  for (std::size_t i = 0; i < kK; ++i) {
    dot(v->acc, v->a[i], v->z);
    const std::uint8_t* t1 = public_key.data() + 32 + i * kT1PolyLen;
    simd::avx2() ? poly::avx2::unpack_t1_shifted(t1, v->t1) : poly::unpack_t1_shifted(t1, v->t1);
    ntt(v->t1);
    simd::avx2() ? poly::avx2::sub_product(v->acc, v->c, v->t1)
                 : poly::sub_product(v->acc, v->c, v->t1);
    intt(v->acc);
    std::uint8_t* out = v->w1_bytes.data() + i * kW1PolyLen;
    simd::avx2() ? poly::avx2::use_hints_encode(v->acc, v->h[i], out)
                 : poly::use_hints_encode(v->acc, v->h[i], out);
  }
  ByteArray<kCTildeLen> check;
  auto hc = keccak::shake256();
  hc.absorb(in.mu ? *in.mu : derived).absorb(v->w1_bytes);
  hc.squeeze(check);
  return std::memcmp(check.data(), ctilde.data(), kCTildeLen) == 0;
}

}  // namespace

bool verify_mu(ByteView public_key, const Mu& mu, ByteView signature) {
  return verify_core(public_key, {&mu, {}, {}}, signature);
}

bool verify(ByteView public_key, ByteView message, ByteView context, ByteView signature) {
  if (context.size() > kMaxContextLen) return false;
  return verify_core(public_key, {nullptr, message, context}, signature);
}

}  // namespace wxr::mldsa
