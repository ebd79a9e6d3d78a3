#include "overlay/onion_replay.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/wire.h"

namespace wxr::onion {
namespace {

std::string chunk_key(std::uint64_t serial) {
  ByteArray<8> be;
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(serial >> (56 - 8 * i));
  return std::string(kReplayPrefix) + hex_lower(be);
}

std::optional<std::uint64_t> serial_of(std::string_view key) {
  const std::string_view rest = key.substr(kReplayPrefix.size());
  const auto be = hex_array<8>(rest, HexCase::Lower);
  if (!be) return std::nullopt;
  std::uint64_t v = 0;
  for (const std::uint8_t b : *be) v = v << 8 | b;
  return v;
}

}  // namespace

ReplayCache::ReplayCache(std::uint64_t capacity, std::uint64_t lifetime_s)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      lifetime_s_(lifetime_s),
      chunk_len_(static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, kChunkTags))) {}

bool ReplayCache::contains(const ReplayTag& tag) const {
  return std::any_of(chunks_.begin(), chunks_.end(), [&](const Chunk& c) {
    return std::binary_search(c.tags.begin(), c.tags.end(), tag);
  });
}

void ReplayCache::insert(const ReplayTag& tag) {
  if (chunks_.empty() || chunks_.back().tags.size() >= chunk_len_) {
    chunks_.push_back(Chunk{next_serial_++, now_s_, {}, true});
    chunks_.back().tags.reserve(chunk_len_);
  }
  Chunk& c = chunks_.back();
  c.tags.insert(std::upper_bound(c.tags.begin(), c.tags.end(), tag), tag);
  c.newest_s = std::max(c.newest_s, now_s_);
  c.dirty = true;
  ++size_;
  while (chunks_.size() > 1 && size_ - chunks_.front().tags.size() >= capacity_) drop_front();
}

void ReplayCache::drop_front() {
  size_ -= chunks_.front().tags.size();
  dropped_.push_back(chunks_.front().serial);
  chunks_.pop_front();
}

void ReplayCache::advance(std::uint64_t now_s) {
  now_s_ = now_s;
  while (!chunks_.empty() && chunks_.front().newest_s + lifetime_s_ < now_s) drop_front();
}

bool ReplayCache::dirty() const {
  return !dropped_.empty() ||
         std::any_of(chunks_.begin(), chunks_.end(), [](const Chunk& c) { return c.dirty; });
}

std::size_t ReplayCache::load(const Store& store, std::uint64_t now_s) {
  // Chunks made before the load were never saved: their serials mean nothing in
  // the store, and they are renumbered after the stored ones.
  std::deque<Chunk> mine = std::move(chunks_);
  chunks_.clear();
  dropped_.clear();
  size_ = 0;
  std::map<std::uint64_t, Chunk> found;
  for (const std::string& key : store.keys(kReplayPrefix)) {
    const auto serial = serial_of(key);
    const auto value = serial ? store.get(key) : std::nullopt;
    const std::size_t body = value && value->size() >= 8 ? value->size() - 8 : 1;
    if (!value || body % 16 != 0 || body / 16 > kChunkTags) {
      if (serial) dropped_.push_back(*serial);
      continue;
    }
    wire::Reader r(*value);
    Chunk c{*serial, *r.u64(), {}, false};
    // A clock set back must not keep a chunk past its lifetime from now.
    c.newest_s = std::min(c.newest_s, now_s);
    for (std::size_t i = 0; i < body / 16; ++i) c.tags.push_back(*r.array<16>());
    std::sort(c.tags.begin(), c.tags.end());
    found.emplace(*serial, std::move(c));
  }
  for (auto& [serial, c] : found) {
    next_serial_ = std::max(next_serial_, serial + 1);
    size_ += c.tags.size();
    chunks_.push_back(std::move(c));
  }
  for (Chunk& c : mine) {
    c.serial = next_serial_++;
    c.dirty = true;
    size_ += c.tags.size();
    chunks_.push_back(std::move(c));
  }
  while (chunks_.size() > 1 && size_ - chunks_.front().tags.size() >= capacity_) drop_front();
  advance(now_s);
  return size_;
}

StoreStatus ReplayCache::save(Store& store) {
  StoreStatus first;
  for (Chunk& c : chunks_) {
    if (!c.dirty) continue;
    wire::Writer w;
    w.put_u64(c.newest_s);
    for (const ReplayTag& t : c.tags) w.put(t);
    StoreStatus st = store.put(chunk_key(c.serial), std::move(w).finish());
    if (st) {
      c.dirty = false;
    } else if (first) {
      first = st;
    }
  }
  std::vector<std::uint64_t> left;
  for (const std::uint64_t serial : dropped_) {
    StoreStatus st = store.del(chunk_key(serial));
    if (!st && st.error() == StoreError::Io) {
      left.push_back(serial);
      if (first) first = st;
    }
  }
  dropped_ = std::move(left);
  return first;
}

}  // namespace wxr::onion
