#include "base/secret.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace wxr {
namespace {
std::atomic<secret_testing::WipeObserver> g_observer{nullptr};
}

void secure_wipe(void* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
  explicit_bzero(p, n);
  if (auto obs = g_observer.load(std::memory_order_relaxed)) obs(p, n);
}

namespace secret_testing {
void set_wipe_observer(WipeObserver observer) { g_observer.store(observer); }
}  // namespace secret_testing

void SecretBytes::resize(std::size_t n) {
  if (n <= bytes_.capacity()) {
    if (n < bytes_.size()) secure_wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n, 0);
    return;
  }
  std::vector<std::uint8_t> grown;
  grown.reserve(n);
  grown.assign(bytes_.begin(), bytes_.end());
  grown.resize(n, 0);
  wipe();
  bytes_ = std::move(grown);
}

void SecretBytes::append(ByteView b) {
  const std::size_t old = bytes_.size();
  if (old + b.size() > bytes_.capacity()) {
    std::vector<std::uint8_t> grown;
    grown.reserve(std::max(old + b.size(), 2 * bytes_.capacity()));
    grown.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_ = std::move(grown);
  }
  bytes_.insert(bytes_.end(), b.begin(), b.end());
}

}  // namespace wxr
