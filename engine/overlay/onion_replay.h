#pragma once
// Replay tags of processed cells, remembered in two generations: at least the last
// `capacity` tags and at most twice as many, with no per-tag time stamps.
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "base/bytes.h"

namespace wxr::onion {

using ReplayTag = ByteArray<16>;

struct ReplayTagHash {
  // Tags are HKDF outputs that no peer can choose, so their first bytes hash well.
  std::size_t operator()(const ReplayTag& t) const noexcept {
    std::size_t h;
    std::memcpy(&h, t.data(), sizeof h);
    return h;
  }
};

class ReplayCache {
 public:
  using Generation = std::unordered_set<ReplayTag, ReplayTagHash>;

  // A capacity of 0 is taken as 1.
  explicit ReplayCache(std::uint64_t capacity);

  // True when either generation holds the tag.
  [[nodiscard]] bool contains(const ReplayTag& tag) const;
  // Adds the tag; when the current generation is full it becomes the previous one
  // (the old previous one is dropped) and a new current generation starts.
  void insert(const ReplayTag& tag);

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] const Generation& current() const { return current_; }
  [[nodiscard]] const Generation& previous() const { return previous_; }

 private:
  std::uint64_t capacity_;
  Generation current_;
  Generation previous_;
};

}  // namespace wxr::onion
