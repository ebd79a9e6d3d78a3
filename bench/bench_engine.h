#pragma once
// What the engine benchmarks share: a scratch profile directory and a network
// namespace of the process's own with only loopback, so that engines bind sockets
// without reaching any network.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "transport/tests/netns.h"

namespace wxr::bench {

struct Profile {
  std::string dir;
  Profile() {
    std::string t = (std::filesystem::temp_directory_path() / "wxr-api-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Profile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
};

// Moves the process (before any of its engines exists) into a namespace with only
// loopback, once; false when that is not allowed.
inline bool private_network() {
  static const bool ok =
      ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && wxr::testing::loopback_up();
  return ok;
}

}  // namespace wxr::bench
