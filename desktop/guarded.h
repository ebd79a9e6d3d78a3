#pragma once
// A value behind its mutex, for state the shell's threads share.
#include <mutex>

namespace wxr::desktop {

// Hold `m` only to copy, store or take `value`.
template <class T>
struct Guarded {
  std::mutex m;
  T value{};
};

}  // namespace wxr::desktop
