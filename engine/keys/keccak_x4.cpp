#include "keys/keccak_x4.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/secret.h"
#include "base/stop.h"
#include "keys/keccak.h"
#include "keys/simd.h"

namespace wxr::keccak {

void f1600_x4(StateX4& st) {
  if (simd::avx2()) {
    avx2::f1600_x4(st);
    return;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    State one;
    for (std::size_t i = 0; i < 25; ++i) one[i] = st.s[i][k];
    f1600(one);
    for (std::size_t i = 0; i < 25; ++i) st.s[i][k] = one[i];
    secure_wipe(one.data(), sizeof(one));
  }
}

namespace {

// Byte i of instance k's state (lanes are little-endian).
void xor_byte(StateX4& st, std::size_t k, std::size_t i, std::uint8_t b) {
  st.s[i / 8][k] ^= std::uint64_t{b} << (8 * (i % 8));
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (std::size_t j = 0; j < 8; ++j) v |= std::uint64_t{p[j]} << (8 * j);
  }
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (std::size_t j = 0; j < 8; ++j) p[j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
}

}  // namespace

ShakeX4::ShakeX4(std::size_t rate, ByteView prefix, const std::array<ByteView, 4>& suffixes)
    : rate_(rate) {
  const std::size_t suffix_len = suffixes[0].size();
  bool ok = prefix.size() + suffix_len < rate && rate % 8 == 0 && rate < 200;
  for (const ByteView& s : suffixes) ok = ok && s.size() == suffix_len;
  if (!ok) stop("keccak: x4 input");
  std::memset(&st_, 0, sizeof(st_));
  // The prefix's whole words are the same in every instance.
  const std::size_t words = prefix.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v |= std::uint64_t{prefix[8 * w + j]} << (8 * j);
    for (std::size_t k = 0; k < 4; ++k) st_.s[w][k] = v;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t i = 8 * words; i < prefix.size(); ++i) xor_byte(st_, k, i, prefix[i]);
    for (std::size_t i = 0; i < suffix_len; ++i) {
      xor_byte(st_, k, prefix.size() + i, suffixes[k][i]);
    }
    xor_byte(st_, k, prefix.size() + suffix_len, 0x1f);  // the SHAKE domain bits
    xor_byte(st_, k, rate - 1, 0x80);
  }
}

ShakeX4::~ShakeX4() { secure_wipe(&st_, sizeof(st_)); }

void ShakeX4::squeeze_blocks(const std::array<std::uint8_t*, 4>& out, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    f1600_x4(st_);
    if (simd::avx2() && std::endian::native == std::endian::little) {
      avx2::store_lanes(st_, {out[0] + b * rate_, out[1] + b * rate_, out[2] + b * rate_,
                              out[3] + b * rate_},
                        rate_ / 8);
      continue;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t* p = out[k] + b * rate_;
      for (std::size_t lane = 0; lane < rate_ / 8; ++lane) store_le64(p + 8 * lane, st_.s[lane][k]);
    }
  }
}

namespace {

// Where one lane of run_x4 stands in its job.
struct Lane {
  const LaneJob* job = nullptr;
  std::size_t absorbed = 0;  // input bytes taken so far
  bool squeezing = false;    // the padded last block has been absorbed
};

// Bytes [from, from + n) of head || tail to out.
void copy_input(const LaneJob& job, std::size_t from, std::size_t n, std::uint8_t* out) {
  const std::size_t head = job.head.size();
  if (from < head) {
    const std::size_t k = std::min(n, head - from);
    std::memcpy(out, job.head.data() + from, k);
    out += k;
    n -= k;
    from = head;
  }
  if (n != 0) std::memcpy(out, job.tail.data() + (from - head), n);
}

// XORs the lane's next input block into instance k, padding the last one. Only the
// lanes the input reaches are touched (short inputs take a few words, not the rate).
void absorb_block(StateX4& st, std::size_t k, Lane& lane, std::uint8_t* block) {
  const LaneJob& job = *lane.job;
  const std::size_t total = job.head.size() + job.tail.size();
  const std::size_t n = std::min(job.rate, total - lane.absorbed);
  const bool last = n < job.rate;
  const std::size_t words = last ? n / 8 + 1 : job.rate / 8;
  std::memset(block, 0, 8 * words);
  copy_input(job, lane.absorbed, n, block);
  lane.absorbed += n;
  if (last) {
    block[n] ^= job.domain;
    st.s[job.rate / 8 - 1][k] ^= std::uint64_t{0x80} << 56;  // the rate's last byte
    lane.squeezing = true;
  }
  for (std::size_t i = 0; i < words; ++i) st.s[i][k] ^= load_le64(block + 8 * i);
}

}  // namespace

void run_x4(std::span<const LaneJob> jobs) {
  std::size_t max_rate = 0;
  for (const LaneJob& job : jobs) {
    if (job.rate % 8 != 0 || job.rate == 0 || job.rate >= 200) stop("keccak: x4 job");
    max_rate = std::max(max_rate, job.rate);
  }
  StateX4 st;
  std::memset(&st, 0, sizeof(st));
  alignas(32) std::uint8_t blocks[4][200];
  Lane lanes[4];
  std::size_t next = 0;
  const auto start = [&](std::size_t k) {
    for (auto& lane_word : st.s) lane_word[k] = 0;
    lanes[k] = Lane{};
    if (next < jobs.size()) lanes[k].job = &jobs[next++];
  };
  for (std::size_t k = 0; k < 4; ++k) start(k);
  const bool vector = simd::avx2() && std::endian::native == std::endian::little;
  while (lanes[0].job || lanes[1].job || lanes[2].job || lanes[3].job) {
    for (std::size_t k = 0; k < 4; ++k) {
      if (lanes[k].job && !lanes[k].squeezing) absorb_block(st, k, lanes[k], blocks[k]);
    }
    f1600_x4(st);
    // Every lane's block at once (those not squeezing are simply not read).
    if (vector) {
      avx2::store_lanes(st, {blocks[0], blocks[1], blocks[2], blocks[3]}, max_rate / 8);
    } else {
      for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t i = 0; i < max_rate / 8; ++i) store_le64(blocks[k] + 8 * i, st.s[i][k]);
      }
    }
    for (std::size_t k = 0; k < 4; ++k) {
      Lane& lane = lanes[k];
      if (lane.job && lane.squeezing && lane.job->take(lane.job->ctx, blocks[k])) start(k);
    }
  }
  secure_wipe(&st, sizeof(st));
  secure_wipe(blocks, sizeof(blocks));
}

}  // namespace wxr::keccak
