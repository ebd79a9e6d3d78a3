#include "keys/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/secret.h"
#include "base/stop.h"
#include "keys/keccak_f1600.h"
#include "keys/keccak_x4.h"
#include "keys/simd.h"

namespace wxr::keccak {
namespace {

struct Tables {
  std::uint64_t round_constants[24];
};

// The round constants come from the degree-8 LFSR, computed here rather than typed in.
constexpr bool lfsr_bit(unsigned t) {
  if (t % 255 == 0) return true;
  unsigned r = 0x01;
  for (unsigned i = 1; i <= t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return (r & 1) != 0;
}

constexpr Tables make_tables() {
  Tables t{};
  for (unsigned ir = 0; ir < 24; ++ir) {
    std::uint64_t rc = 0;
    for (unsigned j = 0; j <= 6; ++j) {
      if (lfsr_bit(j + 7 * ir)) rc |= std::uint64_t{1} << ((1u << j) - 1);
    }
    t.round_constants[ir] = rc;
  }
  return t;
}

constexpr Tables kTables = make_tables();
static_assert(kTables.round_constants[0] == 0x0000000000000001ULL);
static_assert(kTables.round_constants[23] == 0x8000000080008008ULL);

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);  // one load; the byte loop below is not merged by the compiler
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

inline std::uint8_t lane_byte(const State& s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

}  // namespace

// Constant-initialised, so usable before any dynamic initialisation runs.
constexpr std::array<std::uint64_t, 24> kRoundConstants = [] {
  std::array<std::uint64_t, 24> rc{};
  for (std::size_t i = 0; i < rc.size(); ++i) rc[i] = kTables.round_constants[i];
  return rc;
}();

void f1600(State& s) {
  if (simd::avx2() && avx2::has_bmi()) {
    avx2::f1600(s);
    return;
  }
  f1600_rounds(s);
}

Sponge::~Sponge() { secure_wipe(s_.data(), sizeof(s_)); }

// The state seen as bytes in lane order (lanes are little-endian).
void Sponge::xor_bytes(const std::uint8_t* in, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(s_.data());
    std::size_t i = 0;
    // Bytes up to a lane boundary, then whole lanes, then the rest.
    for (; i < n && (pos_ + i) % 8 != 0; ++i) bytes[pos_ + i] ^= in[i];
    for (; i + 8 <= n; i += 8) s_[(pos_ + i) / 8] ^= load_le64(in + i);
    for (; i < n; ++i) bytes[pos_ + i] ^= in[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      s_[(pos_ + i) / 8] ^= std::uint64_t{in[i]} << (8 * ((pos_ + i) % 8));
    }
  }
  pos_ += n;
}

void Sponge::copy_bytes(std::uint8_t* out, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, reinterpret_cast<const std::uint8_t*>(s_.data()) + pos_, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = lane_byte(s_, pos_ + i);
  }
  pos_ += n;
}

Sponge& Sponge::absorb(ByteView data) {
  if (squeezing_) stop("keccak: absorb after squeeze");
  const std::uint8_t* in = data.data();
  std::size_t n = data.size();
  if (pos_ != 0) {
    const std::size_t take = std::min(n, rate_ - pos_);
    xor_bytes(in, take);
    in += take;
    n -= take;
    if (pos_ == rate_) {
      f1600(s_);
      pos_ = 0;
    }
  }
  // Whole blocks lane by lane, then the tail into the next block.
  while (n >= rate_) {
    for (std::size_t lane = 0; lane < rate_ / 8; ++lane) s_[lane] ^= load_le64(in + 8 * lane);
    f1600(s_);
    in += rate_;
    n -= rate_;
  }
  if (n != 0) xor_bytes(in, n);
  return *this;
}

void Sponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) {
    s_[pos_ / 8] ^= std::uint64_t{domain_} << (8 * (pos_ % 8));
    s_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    f1600(s_);
    pos_ = 0;
    squeezing_ = true;
  }
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n != 0) {
    if (pos_ == rate_) {
      f1600(s_);
      pos_ = 0;
    }
    const std::size_t take = std::min(n, rate_ - pos_);
    copy_bytes(p, take);
    p += take;
    n -= take;
  }
}

ByteArray<32> sha3_256(ByteView data) {
  ByteArray<32> out;
  sha3_256_sponge().absorb(data).squeeze(out);
  return out;
}

ByteArray<64> sha3_512(ByteView data) {
  ByteArray<64> out;
  sha3_512_sponge().absorb(data).squeeze(out);
  return out;
}

void shake128(ByteView data, std::span<std::uint8_t> out) { shake128().absorb(data).squeeze(out); }
void shake256(ByteView data, std::span<std::uint8_t> out) { shake256().absorb(data).squeeze(out); }

}  // namespace wxr::keccak
