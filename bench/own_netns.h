#pragma once
// For benchmarks whose engines broadcast (offline mode's beacons): moves the
// calling thread, and every thread it starts later, into a new network namespace
// with only loopback up, so nothing reaches the machine's network.
#include <sched.h>
#include <unistd.h>

#include <string>

#include "transport/tests/netns.h"

namespace wxr::bench {

// "" once the calling thread is in a namespace of its own (made on the first
// call), else why not: the benchmark skips. Call it from the benchmark's thread.
inline const std::string& own_netns() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "needs root for a network namespace";
    if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
    if (!wxr::testing::loopback_up()) return "cannot bring loopback up";
    return "";
  }();
  return why;
}

}  // namespace wxr::bench
