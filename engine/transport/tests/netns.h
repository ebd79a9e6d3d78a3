#pragma once
// Runs a test body in a forked child inside a network namespace of its own, with
// only the loopback interface (brought up). Needs root; reports a skip otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace wxr::testing {

struct NetnsResult {
  bool skipped = false;
  std::string error;  // empty when the body passed (or was skipped: the reason)
};

inline bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

inline bool have_tool(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The body returns "" on success, "skip: why" to skip, or a failure message; an
// exception escaping it is a failure ("exception: <what>").
inline NetnsResult in_netns(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return {true, "needs root for a network namespace"};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "skip: unshare(CLONE_NEWNET) failed";
    } else if (!loopback_up()) {
      out = "skip: cannot bring loopback up";
    } else {
      // An exception must not unwind into the child's copy of the test runner: it
      // would run the remaining tests there and leave this one reported as passed.
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      } catch (...) {
        out = "exception";
      }
    }
    // One leading byte, so that a child that wrote nothing counts as failed.
    out.insert(out.begin(), '=');
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return {false, "namespace child crashed"};
  if (out.empty()) return {false, "namespace child ended without a word"};
  out.erase(out.begin());
  if (out.rfind("skip: ", 0) == 0) return {true, out.substr(6)};
  return {false, out};
}

}  // namespace wxr::testing

// Runs body in a namespace; skips or fails the calling test accordingly.
#define WXR_IN_NETNS(...)                               \
  do {                                                  \
    auto wxr_r = ::wxr::testing::in_netns(__VA_ARGS__); \
    if (wxr_r.skipped) GTEST_SKIP() << wxr_r.error;     \
    EXPECT_EQ(wxr_r.error, "");                         \
  } while (0)
