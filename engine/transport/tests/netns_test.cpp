/*
 * Feeds in_netns one body for each way of ending and compares the flag and the text that come back
 * from the forked child through the pipe. Without root the test skips itself, since in_netns would
 * then report a skip for each body.
 */
#include "transport/tests/netns.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wxr::testing {
namespace {

// The child's verdict reaches the parent whatever way the body ends.
TEST(Netns, ReportsEachWayABodyEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  struct Case {
    const char* name;
    std::function<std::string()> body;
    NetnsResult want;
  };
  // Only the "skip: " prefix sets skipped, and it is cut off: "skip: why" arrives as "why".
  const std::vector<Case> cases = {
      {"passes", [] { return std::string(); }, {false, ""}},
      {"fails", [] { return std::string("broken"); }, {false, "broken"}},
      {"skips", [] { return std::string("skip: why"); }, {true, "why"}},
      {"throws",
       []() -> std::string { throw std::runtime_error("boom"); },
       {false, "exception: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetnsResult r = in_netns(c.body);
    EXPECT_EQ(r.skipped, c.want.skipped);
    EXPECT_EQ(r.error, c.want.error);
  }
}

}  // namespace
}  // namespace wxr::testing
