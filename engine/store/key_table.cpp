#include "store/key_table.h"

#include <algorithm>
#include <utility>

namespace wxr::store {
namespace {

// Entries per block: a lookup decodes at most this many.
constexpr std::size_t kBlock = 32;
// The overlay is folded in once it outgrows this or an eighth of the blocks' keys,
// so a rebuild's cost is spread over as many changes as it has keys / 8.
constexpr std::size_t kOverlayFloor = 1024;
constexpr std::uint8_t kLive = 1;
constexpr std::uint8_t kRemoved = 2;
constexpr std::uint64_t kRemovedGeneration = ~std::uint64_t{0};

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The table writes every byte it reads: a varint always ends inside the data.
std::uint64_t get_varint(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

void put_entry(std::vector<std::uint8_t>& out, std::size_t shared, std::string_view key,
               const KeyState& state) {
  put_varint(out, shared);
  put_varint(out, key.size() - shared);
  out.insert(out.end(), key.begin() + static_cast<std::ptrdiff_t>(shared), key.end());
  if (state.generation == kRemovedGeneration) {
    out.push_back(kRemoved | (state.live ? kLive : 0));
    return;
  }
  out.push_back(state.live ? kLive : 0);
  put_varint(out, state.generation);
}

// Decodes the entry at p into key (which holds the previous entry's key) and state.
void get_entry(const std::uint8_t*& p, std::string& key, KeyState& state) {
  const std::size_t shared = get_varint(p);
  const std::size_t len = get_varint(p);
  key.resize(shared);
  key.append(reinterpret_cast<const char*>(p), len);
  p += len;
  const std::uint8_t flags = *p++;
  state.live = (flags & kLive) != 0;
  state.generation = (flags & kRemoved) != 0 ? kRemovedGeneration : get_varint(p);
}

}  // namespace

void KeyTable::Builder::add(std::string_view key, KeyState state) {
  // One pass finds both the shared prefix and the order against the last key.
  const std::size_t n = std::min(key.size(), last_.size());
  std::size_t shared = 0;
  while (shared < n && key[shared] == last_[shared]) ++shared;
  const bool ascending =
      shared < n ? static_cast<unsigned char>(key[shared]) > static_cast<unsigned char>(last_[shared])
                 : key.size() > last_.size();
  if (count_ > 0 && !ascending) {
    late_.insert_or_assign(std::string(key), state);
    return;
  }
  if (count_ % kBlock == 0) {
    blocks_.push_back(data_.size());
    shared = 0;
  }
  put_entry(data_, shared, key, state);
  last_.assign(key);
  ++count_;
}

KeyTable KeyTable::Builder::finish() && {
  KeyTable t;
  t.data_ = std::move(data_);
  t.data_.shrink_to_fit();
  t.blocks_ = std::move(blocks_);
  t.blocks_.shrink_to_fit();
  t.base_count_ = count_;
  for (auto& [key, state] : late_) t.set(key, state);
  return t;
}

std::string_view KeyTable::block_first_key(std::size_t block) const {
  const std::uint8_t* p = data_.data() + blocks_[block];
  (void)get_varint(p);  // shared: always 0 at a block's start
  const std::size_t len = get_varint(p);
  return {reinterpret_cast<const char*>(p), len};
}

std::size_t KeyTable::first_block(std::string_view key) const {
  // The last block whose first key is <= key (or the first block).
  std::size_t lo = 0, hi = blocks_.size();
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (block_first_key(mid) <= key) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void KeyTable::walk_base(std::string_view from,
                         const std::function<bool(std::string_view, const KeyState&)>& fn) const {
  if (blocks_.empty()) return;
  const std::uint8_t* p = data_.data() + blocks_[first_block(from)];
  const std::uint8_t* const end = data_.data() + data_.size();
  std::string key;
  KeyState state;
  while (p < end) {
    get_entry(p, key, state);
    if (key < from) continue;
    if (!fn(key, state)) return;
  }
}

std::optional<KeyState> KeyTable::find(std::string_view key) const {
  if (auto it = overlay_.find(key); it != overlay_.end()) return it->second;
  if (blocks_.empty()) return std::nullopt;
  const std::size_t block = first_block(key);
  const std::uint8_t* p = data_.data() + blocks_[block];
  const std::uint8_t* const end =
      block + 1 < blocks_.size() ? data_.data() + blocks_[block + 1] : data_.data() + data_.size();
  std::string cur;
  KeyState state;
  while (p < end) {
    get_entry(p, cur, state);
    if (cur == key) return state;
    if (cur > key) break;
  }
  return std::nullopt;
}

void KeyTable::set(std::string_view key, KeyState state) {
  if (auto it = overlay_.find(key); it != overlay_.end()) {
    it->second = state;
    return;
  }
  bool in_base = false;
  if (!blocks_.empty()) {
    walk_base(key, [&](std::string_view k, const KeyState&) {
      in_base = k == key;
      return false;
    });
  }
  overlay_.emplace(std::string(key), state);
  if (!in_base) ++added_;
  if (overlay_.size() > std::max(kOverlayFloor, base_count_ / 8)) compact();
}

void KeyTable::visit(std::string_view prefix, const Visitor& fn) const {
  auto ov = overlay_.lower_bound(prefix);
  auto overlay_before = [&](std::string_view k) {
    while (ov != overlay_.end() && ov->first.starts_with(prefix) && ov->first < k) {
      fn(ov->first, ov->second);
      ++ov;
    }
  };
  walk_base(prefix, [&](std::string_view k, const KeyState& state) {
    if (!k.starts_with(prefix)) return false;
    overlay_before(k);
    if (ov != overlay_.end() && ov->first == k) {
      fn(ov->first, ov->second);
      ++ov;
    } else {
      fn(k, state);
    }
    return true;
  });
  for (; ov != overlay_.end() && ov->first.starts_with(prefix); ++ov) fn(ov->first, ov->second);
}

void KeyTable::set_all(std::vector<std::pair<std::string, KeyState>> changes) {
  if (changes.empty()) return;
  std::stable_sort(changes.begin(), changes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Builder b;
  auto it = changes.begin();
  // The last of a run of equal keys.
  auto take = [&] {
    while (it + 1 != changes.end() && (it + 1)->first == it->first) ++it;
    b.add(it->first, it->second);
    ++it;
  };
  visit("", [&](std::string_view k, const KeyState& state) {
    while (it != changes.end() && it->first < k) take();
    if (it != changes.end() && it->first == k) {
      take();
    } else {
      b.add(k, state);
    }
  });
  while (it != changes.end()) take();
  *this = std::move(b).finish();
}

void KeyTable::compact() {
  if (overlay_.empty()) return;
  Builder b;
  visit("", [&b](std::string_view k, const KeyState& state) { b.add(k, state); });
  *this = std::move(b).finish();
}

void KeyTable::clear() { *this = KeyTable{}; }

}  // namespace wxr::store
