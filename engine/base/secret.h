#pragma once
// Self-wiping holders for secret material. Not copyable (use clone()); moving
// wipes the source. Every wipe goes through secure_wipe, which tests can observe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace wxr {

// Overwrites n bytes with zeros in a way the compiler cannot drop.
void secure_wipe(void* p, std::size_t n);

namespace secret_testing {
// Test hook: called after every secure_wipe with the wiped range. nullptr removes it.
using WipeObserver = void (*)(const void* p, std::size_t n);
void set_wipe_observer(WipeObserver observer);
}  // namespace secret_testing

template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const ByteArray<N>& b) : bytes_(b) {}
  // Copies N bytes from a view of exactly N bytes (the caller checks the size).
  static Secret from(ByteView b) {
    Secret s;
    for (std::size_t i = 0; i < N && i < b.size(); ++i) s.bytes_[i] = b[i];
    return s;
  }
  ~Secret() { wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }

  [[nodiscard]] Secret clone() const { return Secret(bytes_); }
  void wipe() { secure_wipe(bytes_.data(), N); }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  [[nodiscard]] ByteView view() const { return {bytes_.data(), N}; }
  [[nodiscard]] std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  [[nodiscard]] const ByteArray<N>& array() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

 private:
  ByteArray<N> bytes_;
};

// A secret of run-time length. Wipes its whole capacity when dropped, moved from
// or resized down.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(ByteView b) : bytes_(b.begin(), b.end()) {}
  ~SecretBytes() { wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }
  void wipe() {
    if (bytes_.capacity() != 0) secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  [[nodiscard]] ByteView view() const { return {bytes_.data(), bytes_.size()}; }
  // Growing keeps the old bytes; the old buffer is wiped if it must move.
  void resize(std::size_t n);
  void append(ByteView b);

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace wxr
