#include "keys/mlkem.h"

#include <algorithm>
#include <cstring>

#include "base/stop.h"
#include "keys/keccak.h"
#include "keys/keccak_x4.h"
#include "keys/mlkem_poly.h"
#include "keys/simd.h"

namespace wxr::mlkem {
namespace {

using poly::kK;
using poly::kN;
using poly::kQ;
using poly::Poly;
using poly::PolyVec;
using poly::to_canonical;

constexpr std::size_t kPolyBytes = 384;             // ByteEncode12 of one polynomial
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1,152
constexpr std::size_t kUBytes = 320;               // ByteEncode10 of one polynomial
constexpr std::size_t kVBytes = 128;               // ByteEncode4
constexpr std::size_t kPrfBytes = 128;              // 64 * eta with eta1 = eta2 = 2
static_assert(kVecBytes + 32 == kEncapsKeyLen);
static_assert(kK * kUBytes + kVBytes == kCiphertextLen);
static_assert(2 * kVecBytes + 3 * 32 == kDecapsKeyLen);

// Polynomial arithmetic (keys/mlkem_poly.h), on AVX2 when the CPU has it.

void ntt(Poly& f) { simd::avx2() ? poly::avx2::ntt(f) : poly::ntt(f); }
void inv_ntt(Poly& f) { simd::avx2() ? poly::avx2::inv_ntt(f) : poly::inv_ntt(f); }
void multiply_accumulate(Poly& r, const Poly* const a[kK], const PolyVec& b) {
  simd::avx2() ? poly::avx2::multiply_accumulate(r, a, b) : poly::multiply_accumulate(r, a, b);
}
void cbd2(Poly& out, const std::uint8_t* buf) {
  simd::avx2() ? poly::avx2::cbd2(out, buf) : poly::cbd2(out, buf);
}
void from_mont_add(Poly& r, const Poly& e) {
  simd::avx2() ? poly::avx2::from_mont_add(r, e) : poly::from_mont_add(r, e);
}
void add_reduce(Poly& r, const Poly& a) {
  simd::avx2() ? poly::avx2::add_reduce(r, a) : poly::add_reduce(r, a);
}
void add_reduce(Poly& r, const Poly& a, const Poly& b) {
  simd::avx2() ? poly::avx2::add_reduce(r, a, b) : poly::add_reduce(r, a, b);
}
void sub_from_reduce(Poly& w, const Poly& v) {
  simd::avx2() ? poly::avx2::sub_from_reduce(w, v) : poly::sub_from_reduce(w, v);
}
void canonical(Poly& f) { simd::avx2() ? poly::avx2::canonical(f) : poly::canonical(f); }

struct Matrix {
  Poly a[kK][kK];  // a[i][j] = SampleNTT(rho || j || i)
};

// Row i of the matrix, or column i when transposed.
void matrix_row(const Matrix& m, int i, bool transposed, const Poly* out[kK]) {
  for (int j = 0; j < kK; ++j) out[j] = transposed ? &m.a[j][i] : &m.a[i][j];
}

// ---------------------------------------------------------------------------
// Sampling.

// SampleNTT: rejection sampling of 12-bit values below q, read block by block
// straight from the SHAKE128 stream of rho || j || i. The matrix is public, so the
// number of blocks read may depend on it.
constexpr std::size_t kXofRate = 168;

int parse_ntt(Poly& out, int n, const std::uint8_t* buf, std::size_t len) {
  return simd::avx2() ? poly::avx2::parse_ntt(out, n, buf, len) : poly::parse_ntt(out, n, buf, len);
}

void sample_ntt(Poly& out, std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i) {
  keccak::Sponge xof = keccak::shake128();
  const std::uint8_t idx[2] = {j, i};
  xof.absorb(rho).absorb(idx);
  std::uint8_t block[kXofRate];
  int n = 0;
  while (n < kN) {
    xof.squeeze(block);
    n = parse_ntt(out, n, block, sizeof(block));
  }
}

// The portable matrix, entry by entry in row-major order (the AVX2 build samples it
// through Streams below).
void sample_matrix(Matrix& m, std::span<const std::uint8_t, 32> rho) {
  for (int e = 0; e < kK * kK; ++e) {
    const int i = e / kK, j = e % kK;
    sample_ntt(m.a[i][j], rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
  }
}

void sample_cbd2(Poly& out, std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) {
  std::uint8_t buf[kPrfBytes];
  keccak::Sponge prf = keccak::shake256();
  prf.absorb(seed).absorb(ByteView(&nonce, 1));
  prf.squeeze(buf);
  cbd2(out, buf);
  secure_wipe(buf, sizeof(buf));
}

// count noise polynomials out[i] from nonces first, first + 1, ...: four streams
// side by side while two or more are left (idle lanes repeat the last nonce).
void sample_cbd2_many(Poly* const out[], int count, std::span<const std::uint8_t, 32> seed,
                      std::uint8_t first) {
  constexpr std::size_t kPrfRate = 136;
  static_assert(kPrfBytes <= kPrfRate);
  int i = 0;
  for (; simd::avx2() && i + 2 <= count; i += 4) {
    std::uint8_t nonce[4][1];
    for (int k = 0; k < 4; ++k) {
      nonce[k][0] = static_cast<std::uint8_t>(first + std::min(i + k, count - 1));
    }
    std::uint8_t buf[4][kPrfRate];
    {
      keccak::ShakeX4 prf(kPrfRate, seed, nonce);
      prf.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
    }
    for (int k = 0; k < 4 && i + k < count; ++k) cbd2(*out[i + k], buf[k]);
    secure_wipe(buf, sizeof(buf));
  }
  for (; i < count; ++i) sample_cbd2(*out[i], seed, static_cast<std::uint8_t>(first + i));
}

// The AVX2 sampling: the streams of one operation that wait for nothing else (matrix
// entries, noise, and a hash over the public input where there is one) share the
// four lanes of one Keccak state, the longest first, so that lanes seldom idle:
// a 9-block hash beside nine 3-block entries fills nine four-way permutations.
class Streams {
 public:
  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams() { secure_wipe(suffix_, sizeof(suffix_)); }

  // The first 32 bytes of the sponge (rate, domain) over head || tail, into out.
  void digest(ByteView head, ByteView tail, std::size_t rate, std::uint8_t domain,
              std::uint8_t* out) {
    add({head, tail, rate, domain, &take_32, out});
  }

  // Every entry of m; a[i][j] = SampleNTT(rho || j || i).
  void matrix(Matrix& m, std::span<const std::uint8_t, 32> rho) {
    for (int e = 0; e < kK * kK; ++e) {
      const int i = e / kK, j = e % kK;
      std::uint8_t* idx = suffix_[n_];
      idx[0] = static_cast<std::uint8_t>(j);
      idx[1] = static_cast<std::uint8_t>(i);
      entries_[e] = {&m.a[i][j], 0};
      add({rho, ByteView(idx, 2), kXofRate, 0x1f, &take_entry, &entries_[e]});
    }
  }

  // out[i] = SamplePolyCBD(PRF(seed, first + i)).
  void noise(Poly* const out[], int count, std::span<const std::uint8_t, 32> seed,
             std::uint8_t first) {
    for (int i = 0; i < count; ++i) {
      std::uint8_t* nonce = suffix_[n_];
      nonce[0] = static_cast<std::uint8_t>(first + i);
      add({seed, ByteView(nonce, 1), kPrfRate, 0x1f, &take_noise, out[i]});
    }
  }

  void run() const { keccak::run_x4(std::span(jobs_, n_)); }

 private:
  static constexpr std::size_t kPrfRate = 136;
  static constexpr std::size_t kMaxJobs = 1 + kK * kK + 2 * kK + 1;

  struct Entry {
    Poly* out;
    int n;
  };
  static bool take_entry(void* ctx, const std::uint8_t* block) {
    auto& e = *static_cast<Entry*>(ctx);
    e.n = parse_ntt(*e.out, e.n, block, kXofRate);
    return e.n >= kN;
  }
  static bool take_noise(void* ctx, const std::uint8_t* block) {
    cbd2(*static_cast<Poly*>(ctx), block);
    return true;
  }
  static bool take_32(void* ctx, const std::uint8_t* block) {
    std::memcpy(ctx, block, 32);
    return true;
  }

  void add(const keccak::LaneJob& job) {
    if (n_ == kMaxJobs) stop("mlkem: streams");
    jobs_[n_++] = job;
  }

  keccak::LaneJob jobs_[kMaxJobs];
  std::uint8_t suffix_[kMaxJobs][2] = {};
  Entry entries_[kK * kK] = {};
  std::size_t n_ = 0;
};

// ---------------------------------------------------------------------------
// Encodings and compression. Inputs to encode/compress are canonical, in [0, q).

void encode12(const Poly& f, std::uint8_t* out) {
  if (simd::avx2()) return poly::avx2::encode12(f, out);
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t a0 = static_cast<std::uint16_t>(f.c[2 * i]);
    const std::uint16_t a1 = static_cast<std::uint16_t>(f.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a0);
    out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
  }
}

// ByteDecode12, which reduces every 12-bit value mod q (constant time: dk goes
// through here too).
void decode12(Poly& f, const std::uint8_t* in) {
  if (simd::avx2()) return poly::avx2::decode12(f, in);
  for (int i = 0; i < kN / 2; ++i) {
    const int a0 = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int a1 = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    f.c[2 * i] = to_canonical(static_cast<std::int16_t>(a0 - kQ));
    f.c[2 * i + 1] = to_canonical(static_cast<std::int16_t>(a1 - kQ));
  }
}

// round(2^d * x / q) mod 2^d, as floor((2^d x + (q-1)/2) / q) with the division
// done by a multiply and shift so that it takes the same time for every x.
template <int D>
constexpr std::uint32_t compress(std::int16_t x) {
  constexpr std::uint64_t kMagic = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  const std::uint64_t n = (static_cast<std::uint64_t>(x) << D) + (kQ - 1) / 2;
  return static_cast<std::uint32_t>((n * kMagic) >> 40) & ((1u << D) - 1);
}

template <int D>
constexpr std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(kQ) * y + (1u << (D - 1))) >> D);
}

template <int D>
constexpr bool compress_exact() {
  for (int x = 0; x < kQ; ++x) {
    const int expect = (((x << D) + (kQ - 1) / 2) / kQ) % (1 << D);
    if (compress<D>(static_cast<std::int16_t>(x)) != static_cast<std::uint32_t>(expect)) {
      return false;
    }
  }
  return true;
}
static_assert(compress_exact<1>() && compress_exact<4>() && compress_exact<10>());

void encode_u(const Poly& f, std::uint8_t* out) {  // Compress10 then ByteEncode10
  if (simd::avx2()) return poly::avx2::encode_u(f, out);
  for (int i = 0; i < kN / 4; ++i) {
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      bits |= static_cast<std::uint64_t>(compress<10>(f.c[4 * i + k])) << (10 * k);
    }
    for (int b = 0; b < 5; ++b) out[5 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
}

void decode_u(Poly& f, const std::uint8_t* in) {  // ByteDecode10 then Decompress10
  if (simd::avx2()) return poly::avx2::decode_u(f, in);
  for (int i = 0; i < kN / 4; ++i) {
    std::uint64_t bits = 0;
    for (int b = 0; b < 5; ++b) bits |= static_cast<std::uint64_t>(in[5 * i + b]) << (8 * b);
    for (int k = 0; k < 4; ++k) {
      f.c[4 * i + k] = decompress<10>(static_cast<std::uint32_t>(bits >> (10 * k)) & 0x3ff);
    }
  }
}

void encode_v(const Poly& f, std::uint8_t* out) {  // Compress4 then ByteEncode4
  if (simd::avx2()) return poly::avx2::encode_v(f, out);
  for (int i = 0; i < kN / 2; ++i) {
    out[i] = static_cast<std::uint8_t>(compress<4>(f.c[2 * i]) | (compress<4>(f.c[2 * i + 1]) << 4));
  }
}

void decode_v(Poly& f, const std::uint8_t* in) {
  if (simd::avx2()) return poly::avx2::decode_v(f, in);
  for (int i = 0; i < kN / 2; ++i) {
    f.c[2 * i] = decompress<4>(in[i] & 0x0f);
    f.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

// Decompress1(ByteDecode1(m)): each message bit becomes 0 or round(q/2) = 1665.
void message_to_poly(Poly& f, std::span<const std::uint8_t, 32> m) {
  for (int i = 0; i < kN; ++i) {
    const std::int16_t bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    f.c[i] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
  }
}

void poly_to_message(const Poly& f, std::span<std::uint8_t, 32> m) {
  if (simd::avx2()) return poly::avx2::poly_to_message(f, m.data());
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) byte |= static_cast<std::uint8_t>(compress<1>(f.c[8 * i + k]) << k);
    m[i] = byte;
  }
}

// ---------------------------------------------------------------------------
// Constant-time helpers.

// Keeps the compiler from turning mask arithmetic back into a branch.
inline std::uint8_t value_barrier(std::uint8_t v) {
  __asm__ volatile("" : "+r"(v));
  return v;
}

// 0xff when a == b, else 0; reads every byte.
std::uint8_t ct_equal_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  diff = value_barrier(diff);
  return value_barrier(static_cast<std::uint8_t>((static_cast<std::uint32_t>(diff) - 1) >> 8));
}

template <class T>
void wipe(T& t) {
  secure_wipe(&t, sizeof(T));
}

// ---------------------------------------------------------------------------
// K-PKE.

using Seed = std::span<const std::uint8_t, 32>;

// Everything a decapsulation needs, kept expanded so that a key generated from the
// seed can decapsulate without serialising and reparsing dk.
struct ExpandedKey {
  Matrix a;
  PolyVec s_hat;  // canonical
  PolyVec t_hat;  // canonical
  ByteArray<kEncapsKeyLen> ek;
  ByteArray<32> h;  // H(ek)
  ByteArray<32> z;
};

// K-PKE.KeyGen(d), filling a, s_hat, t_hat and ek. (rho, sigma) = G(d || k); only
// the draft vectors leave k out. On AVX2, `with` may hold other streams to sample
// alongside (run before this returns).
void pke_keygen(Seed d, ExpandedKey& key, bool draft = false, Streams* with = nullptr) {
  struct {
    std::uint8_t input[33];
    ByteArray<64> rho_sigma;
    PolyVec e;
  } tmp;
  std::memcpy(tmp.input, d.data(), 32);
  tmp.input[32] = kK;
  tmp.rho_sigma = keccak::sha3_512(ByteView(tmp.input, draft ? 32 : 33));
  const Seed rho(tmp.rho_sigma.data(), 32);
  const Seed sigma(tmp.rho_sigma.data() + 32, 32);

  Poly* const noise[2 * kK] = {&key.s_hat.p[0], &key.s_hat.p[1], &key.s_hat.p[2],
                               &tmp.e.p[0],     &tmp.e.p[1],     &tmp.e.p[2]};
  if (simd::avx2()) {
    Streams own;
    Streams& streams = with ? *with : own;
    streams.matrix(key.a, rho);
    streams.noise(noise, 2 * kK, sigma, 0);
    streams.run();
  } else {
    sample_matrix(key.a, rho);
    sample_cbd2_many(noise, 2 * kK, sigma, 0);
  }
  for (int i = 0; i < kK; ++i) {
    ntt(key.s_hat.p[i]);
    ntt(tmp.e.p[i]);
  }
  for (int i = 0; i < kK; ++i) {
    const Poly* row[kK];
    matrix_row(key.a, i, false, row);
    Poly& t = key.t_hat.p[i];
    multiply_accumulate(t, row, key.s_hat);
    from_mont_add(t, tmp.e.p[i]);
  }
  for (auto& p : key.s_hat.p) canonical(p);
  for (int i = 0; i < kK; ++i) encode12(key.t_hat.p[i], key.ek.data() + i * kPolyBytes);
  std::memcpy(key.ek.data() + kVecBytes, rho.data(), 32);
  wipe(tmp);
}

// K-PKE.Encrypt(ek, m, r) with ek given as its matrix and t_hat.
void pke_encrypt(const Matrix& a, const PolyVec& t_hat, Seed m, Seed r,
                 std::span<std::uint8_t, kCiphertextLen> c) {
  struct {
    PolyVec y;
    PolyVec e1;
    PolyVec u;
    Poly e2;
    Poly v;
    Poly mu;
  } tmp;
  Poly* const noise[2 * kK + 1] = {&tmp.y.p[0],  &tmp.y.p[1],  &tmp.y.p[2], &tmp.e1.p[0],
                                   &tmp.e1.p[1], &tmp.e1.p[2], &tmp.e2};
  sample_cbd2_many(noise, 2 * kK + 1, r, 0);
  for (auto& p : tmp.y.p) ntt(p);

  for (int i = 0; i < kK; ++i) {
    const Poly* col[kK];
    matrix_row(a, i, true, col);
    Poly& u = tmp.u.p[i];
    multiply_accumulate(u, col, tmp.y);
    inv_ntt(u);
    add_reduce(u, tmp.e1.p[i]);
    encode_u(u, c.data() + i * kUBytes);
  }

  const Poly* t_row[kK] = {&t_hat.p[0], &t_hat.p[1], &t_hat.p[2]};
  multiply_accumulate(tmp.v, t_row, tmp.y);
  inv_ntt(tmp.v);
  message_to_poly(tmp.mu, m);
  add_reduce(tmp.v, tmp.e2, tmp.mu);
  encode_v(tmp.v, c.data() + kK * kUBytes);
  wipe(tmp);
}

// K-PKE.Decrypt(dk, c) with dk given as s_hat.
void pke_decrypt(const PolyVec& s_hat, CiphertextView c, std::span<std::uint8_t, 32> m) {
  struct {
    PolyVec u;
    Poly v;
    Poly w;
  } tmp;
  for (int i = 0; i < kK; ++i) {
    decode_u(tmp.u.p[i], c.data() + i * kUBytes);
    ntt(tmp.u.p[i]);
  }
  decode_v(tmp.v, c.data() + kK * kUBytes);
  const Poly* s_row[kK] = {&s_hat.p[0], &s_hat.p[1], &s_hat.p[2]};
  multiply_accumulate(tmp.w, s_row, tmp.u);
  inv_ntt(tmp.w);
  sub_from_reduce(tmp.w, tmp.v);
  poly_to_message(tmp.w, m);
  wipe(tmp);
}

// J(z || c), the implicit-rejection secret.
void rejection_secret(Seed z, CiphertextView c, ByteArray<32>& out) {
  keccak::Sponge j = keccak::shake256();
  j.absorb(z).absorb(c).squeeze(out);
}

// Parses an encapsulation key into the matrix and t_hat (coefficients reduced mod q).
// With AVX2 the matrix is sampled beside the 32-byte digest (rate, domain) of
// head || tail into out; without, the caller computes that digest.
void expand_encaps_key(EncapsKeyView ek, Matrix& a, PolyVec& t_hat, ByteView head, ByteView tail,
                       std::size_t rate, std::uint8_t domain, std::uint8_t* out) {
  for (int i = 0; i < kK; ++i) decode12(t_hat.p[i], ek.data() + i * kPolyBytes);
  const Seed rho(ek.data() + kVecBytes, 32);
  if (!simd::avx2()) return sample_matrix(a, rho);
  Streams streams;
  streams.digest(head, tail, rate, domain, out);
  streams.matrix(a, rho);
  streams.run();
}

// ML-KEM.Decaps_internal on an expanded key, with k_bar = J(z || c) given.
void decaps_expanded(const ExpandedKey& key, CiphertextView c, const ByteArray<32>& k_bar,
                     SharedOut out) {
  struct {
    ByteArray<32> m;
    std::uint8_t g_input[64];
    ByteArray<64> k_r;  // K' || r'
    ByteArray<kCiphertextLen> c2;
  } tmp;
  pke_decrypt(key.s_hat, c, tmp.m);
  std::memcpy(tmp.g_input, tmp.m.data(), 32);
  std::memcpy(tmp.g_input + 32, key.h.data(), 32);
  tmp.k_r = keccak::sha3_512(tmp.g_input);

  pke_encrypt(key.a, key.t_hat, tmp.m, Seed(tmp.k_r.data() + 32, 32), tmp.c2);
  const std::uint8_t same = ct_equal_mask(c.data(), tmp.c2.data(), kCiphertextLen);
  for (std::size_t i = 0; i < kSharedLen; ++i) {
    out[i] = static_cast<std::uint8_t>(k_bar[i] ^ (same & (tmp.k_r[i] ^ k_bar[i])));
  }
  wipe(tmp);
}

void keygen_expanded(Seed d, Seed z, ExpandedKey& key, bool draft = false,
                     Streams* with = nullptr) {
  pke_keygen(d, key, draft, with);
  key.h = keccak::sha3_256(key.ek);
  std::memcpy(key.z.data(), z.data(), 32);
}

void keygen_serialised(Seed d, Seed z, std::span<std::uint8_t, kEncapsKeyLen> ek,
                       std::span<std::uint8_t, kDecapsKeyLen> dk, bool draft) {
  ExpandedKey key;
  keygen_expanded(d, z, key, draft);
  std::memcpy(ek.data(), key.ek.data(), kEncapsKeyLen);
  std::uint8_t* p = dk.data();
  for (int i = 0; i < kK; ++i) encode12(key.s_hat.p[i], p + i * kPolyBytes);
  p += kVecBytes;
  std::memcpy(p, key.ek.data(), kEncapsKeyLen);
  std::memcpy(p + kEncapsKeyLen, key.h.data(), 32);
  std::memcpy(p + kEncapsKeyLen + 32, key.z.data(), 32);
  wipe(key);
}

}  // namespace

bool encaps_key_ok(EncapsKeyView ek) {
  for (std::size_t i = 0; i < kVecBytes; i += 3) {
    const int a0 = ek[i] | ((ek[i + 1] & 0x0f) << 8);
    const int a1 = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    if (a0 >= kQ || a1 >= kQ) return false;
  }
  return true;
}

bool decaps_key_ok(DecapsKeyView dk) {
  const auto h = keccak::sha3_256(dk.subspan(kVecBytes, kEncapsKeyLen));
  return std::memcmp(h.data(), dk.data() + kVecBytes + kEncapsKeyLen, 32) == 0;
}

void keygen_internal(Seed32 d, Seed32 z, std::span<std::uint8_t, kEncapsKeyLen> ek,
                     std::span<std::uint8_t, kDecapsKeyLen> dk) {
  keygen_serialised(d, z, ek, dk, false);
}

void testing::keygen_internal_draft(Seed32 d, Seed32 z, std::span<std::uint8_t, kEncapsKeyLen> ek,
                                    std::span<std::uint8_t, kDecapsKeyLen> dk) {
  keygen_serialised(d, z, ek, dk, true);
}

void encaps_key_internal(Seed32 d, std::span<std::uint8_t, kEncapsKeyLen> ek) {
  ExpandedKey key;
  pke_keygen(d, key);
  std::memcpy(ek.data(), key.ek.data(), kEncapsKeyLen);
  wipe(key);
}

void encaps_internal(EncapsKeyView ek, Seed32 m, SharedOut out,
                     std::span<std::uint8_t, kCiphertextLen> c) {
  struct {
    Matrix a;
    PolyVec t_hat;
    std::uint8_t g_input[64];
    ByteArray<64> k_r;  // K || r
  } tmp;
  std::memcpy(tmp.g_input, m.data(), 32);
  // H(ek) into the second half of G's input.
  expand_encaps_key(ek, tmp.a, tmp.t_hat, ek, {}, 136, 0x06, tmp.g_input + 32);
  if (!simd::avx2()) {
    const auto h = keccak::sha3_256(ek);
    std::memcpy(tmp.g_input + 32, h.data(), 32);
  }
  tmp.k_r = keccak::sha3_512(tmp.g_input);
  pke_encrypt(tmp.a, tmp.t_hat, m, Seed(tmp.k_r.data() + 32, 32), c);
  std::memcpy(out.data(), tmp.k_r.data(), kSharedLen);
  wipe(tmp);
}

void decaps_internal(DecapsKeyView dk, CiphertextView c, SharedOut out) {
  ExpandedKey key;
  ByteArray<32> k_bar;
  for (int i = 0; i < kK; ++i) decode12(key.s_hat.p[i], dk.data() + i * kPolyBytes);
  const EncapsKeyView ek = dk.subspan<kVecBytes, kEncapsKeyLen>();
  std::memcpy(key.ek.data(), ek.data(), kEncapsKeyLen);
  std::memcpy(key.h.data(), dk.data() + kVecBytes + kEncapsKeyLen, 32);
  std::memcpy(key.z.data(), dk.data() + kVecBytes + kEncapsKeyLen + 32, 32);
  expand_encaps_key(ek, key.a, key.t_hat, key.z, c, 136, 0x1f, k_bar.data());
  if (!simd::avx2()) rejection_secret(key.z, c, k_bar);
  decaps_expanded(key, c, k_bar, out);
  wipe(key);
  wipe(k_bar);
}

void decaps_from_seed(Seed32 d, Seed32 z, CiphertextView c, SharedOut out) {
  ExpandedKey key;
  ByteArray<32> k_bar;
  if (simd::avx2()) {
    Streams streams;
    streams.digest(z, c, 136, 0x1f, k_bar.data());
    keygen_expanded(d, z, key, false, &streams);
  } else {
    keygen_expanded(d, z, key);
    rejection_secret(z, c, k_bar);
  }
  decaps_expanded(key, c, k_bar, out);
  wipe(key);
  wipe(k_bar);
}

}  // namespace wxr::mlkem
