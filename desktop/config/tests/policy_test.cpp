/*
 * Checks the content security policy that goes out with a page. The fixed base policy is extended
 * with a hash for each script in the table and, when the page holds a nonce placeholder, with a
 * random nonce that also replaces the placeholder in the body. The tests call policy_for with
 * bytes from the embedded test assets or made up on the spot, and pass their own random source
 * where they need to predict or detect the draw. Script hashes are recomputed with openssl from
 * the files on disk, and the last test runs the generator itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "desktop/config/assets.h"
#include "desktop/config/tests/test_util.h"
#include "embedded/wxr_config_test_assets.h"
#include "embedded/wxr_frontend_assets.h"

namespace wxr::config {
namespace {

namespace fs = std::filesystem;

// Written out again instead of taken from base_policy(), so that an accidental change to the
// policy fails a test.
const std::string kBase =
    "default-src 'self'; "
    "img-src 'self' asset: asset://localhost data: blob:; "
    "media-src 'self' asset: asset://localhost blob: mediastream:; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "connect-src 'self' ipc: ipc://localhost; "
    "frame-src asset: asset://localhost; "
    "object-src 'none'";

// Returns one directive with its name but without the closing "; ". The last directive has no "; "
// and runs to the end; a missing one gives an empty string.
std::string directive(const std::string& policy, const std::string& name) {
  auto at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  auto end = policy.find("; ", at);
  return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string page_text(const ServedPage& p) { return {p.body.begin(), p.body.end()}; }

// The path must exist in the test table, since the lookup result is dereferenced unchecked.
ServedPage served(std::string_view path, const RandomFill& random = os_random) {
  const AssetTable& table = embedded::wxr_config_test_assets();
  auto bytes = decompress(*find_asset(table, path));
  return policy_for(table, path, *bytes, random);
}

std::string all_hashes(const AssetTable& table) {
  std::string out;
  // Puts a space before each hash, which lets the result be inserted straight after an existing
  // source.
  for (auto h : table.script_hashes) (out += ' ') += h;
  return out;
}

TEST(Policy, BaseIsTheEightDirectivesInOrder) { EXPECT_EQ(base_policy(), kBase); }

TEST(Policy, OneHashPerScriptEqualToOpenssl) {
  const std::pair<const AssetTable& (*)(), fs::path> folders[] = {
      {embedded::wxr_config_test_assets, WXR_CONFIG_TEST_ASSETS},
      {embedded::wxr_frontend_assets, fs::path(WXR_SOURCE_DIR) / "frontend"},
  };
  for (const auto& [table_of, root] : folders) {
    SCOPED_TRACE(root.string());
    // Multisets, because two scripts with the same content give the same hash twice and both must
    // be counted.
    std::multiset<std::string> expected, got;
    for (const auto& [path, bytes] : testing::folder_files(root)) {
      if (testing::is_script(path))
        expected.insert(testing::openssl_hash_source(root / path.substr(1)));
    }
    for (auto h : table_of().script_hashes) {
      // "'sha256-" is 8 characters, the base64 of 32 bytes is 44 including one "=", and the
      // closing quote makes 53.
      EXPECT_EQ(h.size(), 53u) << h;
      EXPECT_TRUE(std::regex_match(std::string(h), std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << h;
      got.insert(std::string(h));
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(Policy, PageWithoutPlaceholdersGetsHashesAndNoNonce) {
  const AssetTable& table = embedded::wxr_config_test_assets();
  bool drew = false;
  // This random source draws nothing and only notes that it was called, which must not happen for
  // a page without placeholders.
  auto page = served("/plain.html", [&](std::span<std::uint8_t>) { drew = true; });
  EXPECT_FALSE(drew);
  std::string expected = kBase;
  // 18 is the length of "'wasm-unsafe-eval'" with its quotes; replacing 0 characters there inserts
  // the hashes right behind it.
  expected.replace(expected.find("'wasm-unsafe-eval'") + 18, 0, all_hashes(table));
  EXPECT_EQ(page.policy, expected);
  EXPECT_EQ(page.body, testing::read_bytes(fs::path(WXR_CONFIG_TEST_ASSETS) / "plain.html"));
}

TEST(Policy, ScriptPlaceholderGetsOneFreshNonceEverywhere) {
  auto first = served("/index.html");
  auto second = served("/index.html");
  std::string text = page_text(first);
  EXPECT_EQ(text.find(kScriptNoncePlaceholder), std::string::npos);
  // 16 bytes in base64 are 22 characters and "==".
  std::regex nonce_attr("nonce=\"([A-Za-z0-9+/]{22}==)\"");
  std::set<std::string> nonces;
  int attributes = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), nonce_attr);
       it != std::sregex_iterator(); ++it, ++attributes) {
    nonces.insert((*it)[1]);
  }
  EXPECT_EQ(attributes, 2);
  // Two attributes but one distinct value: a page load uses a single nonce throughout.
  ASSERT_EQ(nonces.size(), 1u);
  const std::string nonce = *nonces.begin();
  std::string script = directive(first.policy, "script-src");
  EXPECT_TRUE(script.ends_with(" 'nonce-" + nonce + "'")) << script;
  // The first and last occurrence coincide, so the nonce stands in the policy once and in no other
  // directive.
  EXPECT_EQ(first.policy.find("'nonce-"), first.policy.rfind("'nonce-"));
  EXPECT_EQ(directive(first.policy, "style-src"), "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(page_text(second).find(nonce), std::string::npos) << "two loads, one nonce";
}

TEST(Policy, StylePlaceholderTouchesOnlyStyleSrc) {
  // A counting source makes the nonce predictable. It goes on counting across calls, so the
  // expected value also shows that the first 16 bytes drawn are the ones used.
  std::uint8_t fill = 0;
  auto page = served("/styled.html", [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = fill++;
  });
  const std::string nonce = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15
  EXPECT_NE(page_text(page).find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_EQ(directive(page.policy, "style-src"),
            "style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'");
  EXPECT_EQ(directive(page.policy, "script-src").find("nonce"), std::string::npos);
}

TEST(Policy, SplitPlaceholderIsNoPlaceholder) {
  // A placeholder broken in two is ordinary text.
  std::string half(kScriptNoncePlaceholder.substr(0, 5));
  // The "x" after the fifth character breaks the placeholder, so the body must come back unchanged
  // and no nonce may appear.
  std::string body = half + "x" + std::string(kScriptNoncePlaceholder.substr(5));
  testing::Bytes bytes(body.begin(), body.end());
  auto page = policy_for(embedded::wxr_config_test_assets(), "/x.html", bytes);
  EXPECT_EQ(page.body, bytes);
  EXPECT_EQ(page.policy.find("nonce"), std::string::npos);
}

// The generator run by hand on a scratch folder: a changed module gets a new hash.
TEST(Policy, ChangingAModuleChangesItsHashAtTheNextBuild) {
  // The process id keeps test runs in parallel apart; a folder left by an earlier run with the
  // same id is removed first.
  fs::path dir = fs::temp_directory_path() / ("wxr_gen_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  auto build = [&](const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // generator reads it.
    std::ofstream(dir / "in" / "m.mjs", std::ios::trunc) << text;
    std::string cmd = testing::shell_quote(WXR_CONFIG_GEN) + " assets " +
                      testing::shell_quote((dir / "in").string()) + " t " +
                      testing::shell_quote((dir / "out").string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto src = testing::read_bytes(dir / "out" / "t.cpp");
    std::string text_out(src.begin(), src.end());
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text_out, m, std::regex("'sha256-[^']*'")));
    EXPECT_EQ(m.str(), testing::openssl_hash_source(dir / "in" / "m.mjs"));
    // m points into text_out, so the match is returned as a copy.
    return m.str();
  };
  // The two texts differ in one digit and have the same length, so a hash tied to name or size
  // would not change.
  auto before = build("export const a = 1;\n");
  auto after = build("export const a = 2;\n");
  EXPECT_NE(before, after);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace wxr::config
