#pragma once
// The page's event listeners as the component API registers them ("plugin:event|listen"):
// one id per listener of an event name, bounded so a page that loops cannot grow the
// table without end. Not thread-safe: the App keeps it under a lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wxr::desktop {

class ListenerTable {
 public:
  static constexpr std::size_t kMaxListeners = 4096;

  // Registers a listener of `event`: its id (never 0), or nothing when the table is full.
  std::optional<std::uint32_t> add(std::string event) {
    if (by_id_.size() >= kMaxListeners) return std::nullopt;
    do {
      if (++next_ == 0) next_ = 1;
    } while (by_id_.contains(next_));
    by_id_.emplace(next_, std::move(event));
    return next_;
  }
  // Removes listener `id` of `event`; false when there was none (nothing changes).
  bool remove(std::string_view event, std::uint32_t id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second != event) return false;
    by_id_.erase(it);
    return true;
  }
  [[nodiscard]] std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& [id, name] : by_id_) n += name == event;
    return n;
  }
  [[nodiscard]] std::size_t size() const { return by_id_.size(); }

 private:
  std::map<std::uint32_t, std::string> by_id_;
  std::uint32_t next_ = 0;
};

}  // namespace wxr::desktop
