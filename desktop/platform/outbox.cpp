/*
 * Keeps framed records in one flat buffer: push appends at the back, take consumes from the front,
 * and head_ marks what is already taken. One mutex covers buffer, head_ and generation, so take
 * sees only whole records. reset raises the generation, after which push refuses senders still
 * holding the old number.
 */
#include "desktop/platform/outbox.h"

#include <algorithm>

namespace wxr::platform {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

Outbox::Pushed Outbox::push(std::uint64_t generation, std::uint32_t channel,
                            std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || payload.size() > UINT32_MAX) return {};
  bool was_empty = head_ == buf_.size();
  // Dropped above the cap, but reported as accepted: the sender must not mistake a
  // slow page for a closed one.
  if (buf_.size() - head_ + payload.size() > kOutboxCap) return {true, was_empty};
  put_u32(buf_, channel);
  put_u32(buf_, std::uint32_t(payload.size()));
  buf_.insert(buf_.end(), payload.begin(), payload.end());
  return {true, was_empty};
}

std::vector<std::uint8_t> Outbox::take() {
  std::lock_guard lock(mu_);
  std::size_t end = head_;
  while (end < buf_.size()) {
    // The length sits 4 bytes into the header; a 10-byte payload makes an 18-byte record.
    std::size_t rec = kFrameHeader + get_u32(&buf_[end + 4]);
    // The first record passes whatever its size; without end > head_, one larger than the target
    // would never leave the queue.
    if (end > head_ && end - head_ + rec > kBatchTarget) break;
    end += rec;
  }
  std::vector<std::uint8_t> out;
  if (head_ == 0 && end == buf_.size()) {
    out.swap(buf_);  // the common case: everything queued goes, without a copy
    return out;
  }
  out.assign(buf_.begin() + std::ptrdiff_t(head_), buf_.begin() + std::ptrdiff_t(end));
  head_ = end;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > buf_.size() / 2) {
    // Waiting until over half is taken means the erase moves fewer bytes than it discards.
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
  return out;
}

std::uint64_t Outbox::reset() {
  std::lock_guard lock(mu_);
  buf_.clear();
  head_ = 0;
  return ++generation_;
}

std::uint64_t Outbox::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Outbox::empty() const {
  std::lock_guard lock(mu_);
  return head_ == buf_.size();
}

}  // namespace wxr::platform
