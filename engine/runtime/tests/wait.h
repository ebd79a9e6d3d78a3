#pragma once
// Waiting for a condition in tests and benchmarks, instead of fixed sleeps.
#include <chrono>
#include <thread>

namespace wxr::testing {

// Polls pred until it holds (true) or `limit` passes (false).
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace wxr::testing
