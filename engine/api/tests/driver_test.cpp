/*
 * Runs engine processes through their JSON line interface and checks what they print and how they
 * exit. One test feeds bad configs and key files and expects a single fatal line and exit code 2.
 * The other works inside a network namespace: B starts first because A's bootstrap list needs B's
 * port, then both answer requests, B restarts, and A gets a burst of requests and malformed lines
 * before both are ended. Throughout, the printed lines are searched for the keys.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>

#include "api/testing/engine_process.h"
#include "api/tests/engine_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;

const std::string kKeyA(64, 'a');
const std::string kKeyB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Looks for both keys whichever process is given, so a key that turns up in the other engine's
// output counts too.
bool key_printed(const EngineProcess& p) {
  for (const std::string& l : p.lines()) {
    if (l.find(kKeyA) != std::string::npos || l.find(kKeyB) != std::string::npos) return true;
  }
  return false;
}

// Starts that fail before any socket exists: no namespace needed.
TEST(EngineDriver, AFailedStartIsFatal) {
  TempDir t;
  EngineProcess::write_key_file(t.sub("key"), kKeyA);
  // Dropping two characters leaves 62 digits, which the 64-digit check must refuse.
  EngineProcess::write_key_file(t.sub("short"), kKeyA.substr(2));
  struct Case {
    std::string key, config, fatal_start;
  };
  // Only the start of each message is compared, so the tail may vary; the "none" file is never
  // written, which gives the missing-key case.
  const Case cases[] = {
      {t.sub("key"), "{", "invalid argument: "},
      {t.sub("key"), R"({"port":70000})", "invalid argument: port"},
      {t.sub("key"), R"({"port":1e400})", "invalid argument: [json.exception.out_of_range.406]"},
      // As deep as one argument may be long (128 KiB).
      {t.sub("key"), std::string(60'000, '[') + std::string(60'000, ']'),
       "invalid argument: JSON nested deeper than 64 levels"},
      {t.sub("short"), "{}", "driver: the key file must hold 64 hexadecimal digits"},
      {t.sub("none"), "{}", "driver: the key file"},
  };
  for (const Case& c : cases) {
    auto p = EngineProcess::start(t.sub("d"), c.key, c.config);
    ASSERT_TRUE(p);
    const auto line = p->next();
    ASSERT_TRUE(line && line->contains("fatal")) << c.config.substr(0, 40);
    EXPECT_TRUE((*line)["fatal"].get<std::string>().starts_with(c.fatal_start)) << line->dump();
    EXPECT_EQ(p->wait_exit(), 2);
    EXPECT_FALSE(key_printed(*p));
  }
}

TEST(EngineDriver, TwoEnginesAnswerRestartAndEnd) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    Fails f;
    EngineProcess::write_key_file(t.sub("ka"), kKeyA);
    EngineProcess::write_key_file(t.sub("kb"), kKeyB);
    auto b = EngineProcess::start(t.sub("b"), t.sub("kb"), "{}");
    if (!b) return "cannot start B";
    const auto port_b = b->ready();
    if (!port_b) return "B not ready";
    const std::string boot = R"({"bootstrap":["127.0.0.1:)" + std::to_string(*port_b) + R"("]})";
    auto a = EngineProcess::start(t.sub("a"), t.sub("ka"), boot);
    if (!a || !a->ready()) return "A not ready";

    const auto info_a = a->request(1, "info");
    // A string id here and a number for A show that an id comes back with its JSON type kept.
    const auto info_b = b->request("x", "info", Json::object());
    if (!info_a || !info_b) return "no info answer";
    f.eq((*info_a)["id"], Json(1), "A's id");
    f.eq((*info_b)["id"], Json("x"), "B's id");
    f.expect((*info_a)["result"]["identity"] != (*info_b)["result"]["identity"],
             "different identities");

    // B restarts on the same port.
    b->close_input();
    f.eq(b->wait_exit(), std::optional<int>(0), "B ends on EOF");
    // Must come before b is reassigned, as the first process's lines are read from the old object.
    f.expect(!key_printed(*b), "B printed its key");
    b = EngineProcess::start(t.sub("b"), t.sub("kb"), "{}");
    if (!b) return "cannot restart B";
    // A keeps running with the bootstrap address built from port_b, so a different port would
    // leave that address stale.
    f.eq(b->ready(), port_b, "B's port after a restart");

    // Sixteen requests at once, answered in any order.
    for (int i = 0; i < 16; ++i) a->send_request(i, i % 2 ? "info" : "bridge.stats");
    // A set drops repeats: if one id were answered twice, 16 answers would leave 15 entries and
    // the size check would fail.
    std::set<int> ids;
    for (int i = 0; i < 16; ++i) {
      const auto ans = a->next();
      if (!ans) return "missing answers after " + std::to_string(i);
      f.expect(ans->contains("result"), "answer " + ans->dump());
      ids.insert((*ans)["id"].get<int>());
    }
    f.eq(ids.size(), 16u, "distinct answers");

    a->send("not json");
    const auto bad = a->next();
    // The expected id is null, so a missing answer is mapped to "none"; a null fallback would let
    // silence pass.
    f.eq(bad ? (*bad)["id"] : Json("none"), Json(), "a bad line's id");
    f.expect(bad && (*bad)["error"].get<std::string>().starts_with("driver: "), "bad line");
    // A line nested 100,000 deep is refused before anything walks it; A still answers.
    a->send(R"({"id":7,"method":"info","params":)" + std::string(100'000, '[') +
            std::string(100'000, ']') + "}");
    const auto deep = a->next();
    f.eq(deep ? (*deep)["error"] : Json(), Json("driver: JSON nested deeper than 64 levels"),
         "a deep line");
    const auto unknown = a->request(99, "Info");
    f.eq(unknown ? (*unknown)["error"] : Json(), Json("UNKNOWN_METHOD: Info"), "error text");

    a->signal(SIGTERM);
    // B gets end of input while A gets a signal, so both ways of ending are checked for exit code
    // 0.
    b->close_input();
    f.eq(a->wait_exit(), std::optional<int>(0), "A ends on SIGTERM");
    f.eq(b->wait_exit(), std::optional<int>(0), "B ends on EOF");
    f.expect(!key_printed(*a) && !key_printed(*b), "a key was printed");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
