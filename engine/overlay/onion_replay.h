#pragma once
// Replay tags of processed cells, in chunks of up to kChunkTags kept in arrival
// order, each chunk sorted for lookup and stamped with the time of its newest tag.
// It holds at least the last `capacity` tags younger than the lifetime: a flood
// pushes out only tags older than `capacity` newer ones (whole chunks at a time),
// and a chunk goes when its newest tag passes the lifetime. The chunks are kept in
// a store so that a restart forgets nothing; save writes only what changed.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/bytes.h"
#include "store/store.h"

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

inline constexpr std::size_t kChunkTags = 4096;
inline constexpr std::uint64_t kReplayLifetime = 7 * 86'400;  // s
inline constexpr std::string_view kReplayPrefix = "onionreplay/";

class ReplayCache {
 public:
  // A capacity of 0 is taken as 1. Chunks hold min(kChunkTags, capacity) tags.
  explicit ReplayCache(std::uint64_t capacity, std::uint64_t lifetime_s = kReplayLifetime);

  // True when the cache holds the tag.
  [[nodiscard]] bool contains(const ReplayTag& tag) const;
  // Adds the tag with the time of the last advance; drops the oldest chunk while
  // the others still hold `capacity` tags.
  void insert(const ReplayTag& tag);
  // Sets the time of later inserts and drops the chunks past the lifetime.
  void advance(std::uint64_t now_s);

  // Puts the chunks kept in store before those in memory (undecodable ones are
  // deleted at the next save), then advances to now_s. Returns the tags held.
  std::size_t load(const Store& store, std::uint64_t now_s);
  // Writes the chunks changed since the last save and deletes dropped ones; the
  // first failure is returned and what was not written stays pending.
  StoreStatus save(Store& store);

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t chunk_count() const { return chunks_.size(); }
  [[nodiscard]] bool dirty() const;

 private:
  struct Chunk {
    std::uint64_t serial = 0;  // names its store record
    std::uint64_t newest_s = 0;
    std::vector<ReplayTag> tags;  // sorted
    bool dirty = false;
  };
  void drop_front();

  std::uint64_t capacity_;
  std::uint64_t lifetime_s_;
  std::size_t chunk_len_;
  std::deque<Chunk> chunks_;  // oldest first; the last one takes new tags
  std::vector<std::uint64_t> dropped_;  // serials to delete from the store
  std::size_t size_ = 0;
  std::uint64_t now_s_ = 0;
  std::uint64_t next_serial_ = 0;
};

}  // namespace wxr::onion
