#pragma once
// A first-in first-out queue on one ring of slots that are reused as items come and
// go: unlike std::deque, which allocates a block for every few items pushed and frees
// it once they are popped, a steady flow through it allocates nothing. The ring
// doubles when full and halves once it is at most an eighth used, so a burst does
// not hold its memory for good.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace wxr {

template <class T>
class Fifo {
 public:
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The oldest item; the queue must not be empty.
  [[nodiscard]] T& front() { return *slots_[head_]; }
  [[nodiscard]] const T& front() const { return *slots_[head_]; }
  // The newest item; the queue must not be empty.
  [[nodiscard]] T& back() { return *slots_[(head_ + size_ - 1) & (slots_.size() - 1)]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == slots_.size()) resize(slots_.empty() ? kMinSlots : 2 * slots_.size());
    std::optional<T>& slot = slots_[(head_ + size_) & (slots_.size() - 1)];
    slot.emplace(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T v) { emplace_back(std::move(v)); }
  // Destroys the oldest item; the queue must not be empty.
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    if (slots_.size() > kMinSlots && size_ * 8 <= slots_.size()) resize(slots_.size() / 2);
  }
  void swap(Fifo& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  static constexpr std::size_t kMinSlots = 16;  // a power of two, as every size is

  void resize(std::size_t n) {
    std::vector<std::optional<T>> next(n);
    for (std::size_t i = 0; i < size_; ++i) {
      next[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_.swap(next);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace wxr
