#include "overlay/onion_mix.h"

#include <algorithm>
#include <limits>

namespace wxr::onion {

MixNode::MixNode(Secret<32> node_secret, std::uint64_t replay_capacity, std::uint32_t delay_cap_ms,
                 std::size_t max_queued)
    : replay_(replay_capacity),
      node_secret_(std::move(node_secret)),
      replay_capacity_(replay_capacity),
      delay_cap_ms_(delay_cap_ms),
      max_queued_(max_queued) {}

std::expected<MixOutput, OnionError> MixNode::receive(ByteView cell, std::uint64_t now_ms,
                                                      std::uint32_t power) {
  replay_.advance(now_ms / 1000);
  auto processed = sphinx::process(node_secret_, cell, replay_);
  if (!processed) return std::unexpected(processed.error());
  if (auto* relay = std::get_if<Processed::Relay>(&processed->value)) {
    if (!full_power(power) || queue_.size() >= max_queued_) {
      return std::unexpected(OnionError::RelayRefused);
    }
    const std::uint64_t hold = std::min(relay->delay_ms, delay_cap_ms_);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now_ms;
    queue_.push(Entry{now_ms + std::min(hold, room), ++seq_, relay->next, std::move(relay->cell)});
    return MixOutput{MixOutput::Queued{}};
  }
  if (auto* d = std::get_if<Processed::Deliver>(&processed->value)) {
    return MixOutput{MixOutput::Deliver{d->message}};
  }
  if (auto* r = std::get_if<Processed::Reply>(&processed->value)) {
    auto area = surbs_.open(r->id, r->payload);
    if (!area) return std::unexpected(area.error());
    return MixOutput{MixOutput::Reply{r->id, *area}};
  }
  return MixOutput{MixOutput::Dropped{}};
}

StoreStatus MixNode::keep_replay(Store& store, std::uint64_t now_ms) {
  if (!replay_loaded_) {
    (void)replay_.load(store, now_ms / 1000);
    replay_loaded_ = true;
  }
  replay_.advance(now_ms / 1000);
  return replay_.save(store);
}

std::vector<std::pair<NodeId, Bytes>> MixNode::poll(std::uint64_t now_ms) {
  std::vector<std::pair<NodeId, Bytes>> due;
  while (!queue_.empty() && queue_.top().release_ms <= now_ms) {
    // top() is const; the entry is copied out once and then popped.
    Entry e = queue_.top();
    queue_.pop();
    due.emplace_back(e.next, std::move(e.cell));
  }
  return due;
}

std::optional<std::uint64_t> MixNode::next_release() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.top().release_ms;
}

}  // namespace wxr::onion
