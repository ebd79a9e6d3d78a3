#pragma once
// Helpers shared by the key tests: hex input and the copied test-vector files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::test_util {

inline Bytes unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

template <std::size_t N>
ByteArray<N> unhex_array(std::string_view hex) {
  const Bytes b = unhex(hex);
  if (b.size() != N) throw std::invalid_argument("hex of the wrong length");
  ByteArray<N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Parses tests/vectors/<relative>; a missing file fails the calling test.
inline nlohmann::json load_vectors(const std::string& relative) {
  const std::string path = std::string(WXR_VECTORS_DIR) + "/" + relative;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing test vectors: " + path);
  return nlohmann::json::parse(in);
}

// Records every secure_wipe while alive, with whether the range read as zero at
// the time: secrets are checked while their storage is still valid, never after.
class WipeLog {
 public:
  struct Range {
    const void* p;
    std::size_t n;
    bool zero;
  };
  WipeLog() {
    clear();
    secret_testing::set_wipe_observer(&observe);
  }
  ~WipeLog() { secret_testing::set_wipe_observer(nullptr); }
  WipeLog(const WipeLog&) = delete;
  WipeLog& operator=(const WipeLog&) = delete;

  static std::vector<Range>& ranges() {
    static std::vector<Range> r;
    return r;
  }
  void clear() { ranges().clear(); }
  // A zeroing wipe that started at p and covered at least n bytes.
  bool wiped(const void* p, std::size_t n) const {
    return std::any_of(ranges().begin(), ranges().end(),
                       [&](const Range& r) { return r.p == p && r.n >= n && r.zero; });
  }
  // A zeroing wipe of exactly n bytes inside the object at [object, object + size).
  bool wiped_inside(const void* object, std::size_t size, std::size_t n) const {
    const auto* lo = static_cast<const std::uint8_t*>(object);
    return std::any_of(ranges().begin(), ranges().end(), [&](const Range& r) {
      const auto* p = static_cast<const std::uint8_t*>(r.p);
      return r.n == n && r.zero && p >= lo && p + n <= lo + size;
    });
  }

 private:
  static void observe(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    ranges().push_back({p, n, std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; })});
  }
};

// Storage that outlives the object built in it, so a test can destroy a secret
// holder and still look at where it lived without touching freed memory.
template <typename T>
class Slot {
 public:
  template <typename... Args>
  T& emplace(Args&&... args) {
    return *new (bytes_) T(std::forward<Args>(args)...);
  }
  void destroy() { std::launder(reinterpret_cast<T*>(bytes_))->~T(); }
  const void* address() const { return bytes_; }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace wxr::test_util
