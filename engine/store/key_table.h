#pragma once
// What the file store knows of every key it has seen, kept small: the keys in
// ascending order, front-coded in blocks (a key costs the bytes it does not share
// with the one before it), with a small sorted overlay for the changes since the
// last rebuild. A store of long chats holds hundreds of thousands of keys that
// share most of their bytes, so this is what its memory grows with.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wxr::store {

// One key's generation floor (kDeleted after a removal) and whether its value file
// is there to be read.
struct KeyState {
  std::uint64_t generation = 0;
  bool live = false;
  friend bool operator==(const KeyState&, const KeyState&) = default;
};

// Not thread-safe. Visits see a snapshot: the visitor must not change the table.
class KeyTable {
 public:
  using Visitor = std::function<void(std::string_view key, const KeyState& state)>;

  [[nodiscard]] std::optional<KeyState> find(std::string_view key) const;
  // Adds key or replaces its state.
  void set(std::string_view key, KeyState state);
  // Applies many changes in one rebuild; a key given twice takes its last state.
  void set_all(std::vector<std::pair<std::string, KeyState>> changes);
  // Every key beginning with prefix, ascending by byte order, live or not.
  void visit(std::string_view prefix, const Visitor& fn) const;
  [[nodiscard]] std::size_t size() const { return base_count_ + added_; }
  void clear();
  // Folds the overlay into the blocks (done by itself as the overlay grows).
  void compact();

  // Builds a table from keys given in strictly ascending order; a key out of order
  // goes through `set` instead.
  class Builder {
   public:
    void add(std::string_view key, KeyState state);
    [[nodiscard]] KeyTable finish() &&;

   private:
    friend class KeyTable;
    std::vector<std::uint8_t> data_;
    std::vector<std::size_t> blocks_;
    std::string last_;
    std::size_t count_ = 0;
    std::map<std::string, KeyState, std::less<>> late_;
  };

 private:
  // Walks the blocks from the first one that may hold keys >= from, decoding each
  // entry; fn returns false to stop.
  void walk_base(std::string_view from,
                 const std::function<bool(std::string_view, const KeyState&)>& fn) const;
  [[nodiscard]] std::size_t first_block(std::string_view key) const;
  [[nodiscard]] std::string_view block_first_key(std::size_t block) const;

  std::vector<std::uint8_t> data_;
  std::vector<std::size_t> blocks_;  // offset of each block's first entry
  std::size_t base_count_ = 0;
  std::map<std::string, KeyState, std::less<>> overlay_;
  std::size_t added_ = 0;  // overlay keys not in the blocks
};

}  // namespace wxr::store
