#include "calls/stage.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calls/tests/chain_fixture.h"
#include "calls/util.h"

namespace wxr::calls::stage {
namespace {

using chain::SuccCert;
using test::cert;
using test::identity;

constexpr const char* kM = "meet-1";

std::string signed_by(const util::Identity& who, std::string_view body) {
  Bytes msg(kLabel.begin(), kLabel.end());
  msg.insert(msg.end(), body.begin(), body.end());
  return util::b64(who.sign(msg));
}

std::string body_with_h(std::string_view h) {
  return std::string(R"({"m":"meet-1","h":")") + std::string(h) +
         R"(","p":[["alice",2,"cam"]],"v":7})";
}

std::string entries(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"(["x",1,"y"])";
  return out + "]";
}

TEST(StageVerify, ParsesBodiesByTheirRules) {
  const auto full = parse_body(R"({"m":"m1","h":"h1","p":[["a",3,"b","extra"]],"r":["q"],"v":9})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->m, "m1");
  EXPECT_EQ(full->h, "h1");
  ASSERT_EQ(full->p.size(), 1u);
  EXPECT_EQ(full->p[0], (StageEntry{"a", 3, "b"}));
  EXPECT_EQ(full->r, std::vector<std::string>{"q"});
  EXPECT_EQ(full->v, 9u);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> v;  // nothing: refused
  };
  const std::string head = R"({"m":"m","h":"h","p":[],)";
  const Case cases[] = {
      {"no r", head + R"("v":1})", 1},
      {"v 3.0", head + R"("v":3.0})", 3},
      {"v 1e30 saturates", head + R"("v":1e30})", kMax},
      {"v above the u64 range", head + R"("v":18446744073709551616})", kMax},
      {"v 1.5", head + R"("v":1.5})", std::nullopt},
      {"v -1", head + R"("v":-1})", std::nullopt},
      {"v a text", head + R"("v":"1"})", std::nullopt},
      {"no v", R"({"m":"m","h":"h","p":[]})", std::nullopt},
      {"32 entries", R"({"m":"m","h":"h","v":1,"p":)" + entries(32) + "}", 1},
      {"33 entries", R"({"m":"m","h":"h","v":1,"p":)" + entries(33) + "}", std::nullopt},
      {"an entry of two", R"({"m":"m","h":"h","v":1,"p":[["x",1]]})", std::nullopt},
      {"an entry number -1", R"({"m":"m","h":"h","v":1,"p":[["x",-1,"y"]]})", std::nullopt},
      {"an entry number 2.0", R"({"m":"m","h":"h","v":1,"p":[["x",2.0,"y"]]})", 1},
      {"an entry number 2.5", R"({"m":"m","h":"h","v":1,"p":[["x",2.5,"y"]]})", std::nullopt},
      {"an entry that is not an array", R"({"m":"m","h":"h","v":1,"p":["x"]})", std::nullopt},
      {"an entry text that is a number", R"({"m":"m","h":"h","v":1,"p":[[1,1,"y"]]})",
       std::nullopt},
      {"no p", R"({"m":"m","h":"h","v":1})", std::nullopt},
      {"p an object", R"({"m":"m","h":"h","v":1,"p":{}})", std::nullopt},
      {"r of 32",
       head + R"("v":1,"r":)" + std::string(R"([)") +
           [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += std::string(i ? "," : "") + "\"r\"";
             return s;
           }() +
           "]}",
       1},
      {"r of 33",
       head + R"("v":1,"r":)" + std::string(R"([)") +
           [] {
             std::string s;
             for (int i = 0; i < 33; ++i) s += std::string(i ? "," : "") + "\"r\"";
             return s;
           }() +
           "]}",
       std::nullopt},
      {"r holding a number", head + R"("v":1,"r":[1]})", std::nullopt},
      {"r null", head + R"("v":1,"r":null})", std::nullopt},
      {"m missing", R"({"h":"h","p":[],"v":1})", std::nullopt},
      {"h a number", R"({"m":"m","h":1,"p":[],"v":1})", std::nullopt},
      {"an array", R"([{"m":"m","h":"h","p":[],"v":1}])", std::nullopt},
      {"trailing bytes", head + R"("v":1} x)", std::nullopt},
      {"invalid UTF-8", R"({"m":"m)" + std::string("\xff") + R"(","h":"h","p":[],"v":1})",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = parse_body(k.body);
    ASSERT_EQ(got.has_value(), k.v.has_value());
    if (got) {
      EXPECT_EQ(got->v, *k.v);
    }
  }
}

TEST(StageVerify, TheChainChoosesTheKey) {
  const auto root = identity(1);
  const auto a = identity(2);
  const auto b = identity(3);
  const std::vector<SuccCert> to_a = {cert(root, kM, 1, {&a})};
  std::vector<SuccCert> broken = to_a;
  broken[0].v = 2;  // no longer what was signed
  const ByteView rk = root.public_key();
  const Bytes short_key(10, 3);

  struct Case {
    const char* name;
    std::string body;
    std::string sig;
    std::vector<SuccCert> chain;
    bool ok;
    ByteView root_key;
  };
  const std::string by_a = body_with_h(a.id());
  const std::string by_root = body_with_h(root.id());
  const Case cases[] = {
      {"the root, empty chain", by_root, signed_by(root, by_root), {}, true, rk},
      {"the root, whatever h says", by_a, signed_by(root, by_a), {}, true, rk},
      {"a successor without a chain", by_a, signed_by(a, by_a), {}, false, rk},
      {"a successor its chain names", by_a, signed_by(a, by_a), to_a, true, rk},
      {"the last signer its chain names", by_root, signed_by(root, by_root), to_a, true, rk},
      {"h names someone else", by_root, signed_by(a, by_root), to_a, false, rk},
      {"h not authorised", body_with_h(b.id()), signed_by(b, body_with_h(b.id())), to_a, false, rk},
      {"a chain that does not verify", by_a, signed_by(a, by_a), broken, false, rk},
      {"a blank added to the body", by_a + " ", signed_by(a, by_a), to_a, false, rk},
      {"one byte changed", by_a.substr(0, by_a.size() - 2) + "8}", signed_by(a, by_a), to_a, false,
       rk},
      {"another meeting",
       R"({"m":"meet-2","h":"x","p":[],"v":1})",
       signed_by(root, R"({"m":"meet-2","h":"x","p":[],"v":1})"),
       {},
       false,
       rk},
      {"signature not base64", by_root, "!!", {}, false, rk},
      {"signature of 63 bytes", by_root, util::b64(Bytes(63, 0)), {}, false, rk},
      {"a root key of 10 bytes", by_root, signed_by(root, by_root), {}, false, short_key},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = verify_stage(k.body, k.sig, kM, k.root_key, k.chain);
    EXPECT_EQ(got.has_value(), k.ok);
    if (got) {
      EXPECT_EQ(got->v, 7u);
    }
  }
  // An explicit signer key decides over chain and root.
  EXPECT_TRUE(verify_stage(by_root, signed_by(b, by_root), kM, rk, {}, ByteView(b.public_key()))
                  .has_value());
  EXPECT_FALSE(
      verify_stage(by_root, signed_by(root, by_root), kM, rk, to_a, ByteView(b.public_key()))
          .has_value());
}

}  // namespace
}  // namespace wxr::calls::stage
