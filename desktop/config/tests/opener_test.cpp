/*
 * Checks what the opener may open or reveal, and the wildcard matching on its own. URLs are judged
 * by a fixed scope, local paths for opening are all expected to be refused, and revealing depends
 * on the guard that the caller passes in. A refusal carries a message that ends with the rejected
 * URL or path, and the page sees that text unchanged.
 */
#include "desktop/config/opener.h"

#include <gtest/gtest.h>

#include "desktop/config/wildcard.h"

namespace wxr::config {
namespace {

TEST(Opener, UrlScope) {
  const std::pair<std::string_view, bool> cases[] = {
      {"mailto:", true},
      {"mailto:a@b.c", true},
      {"tel:+1", true},
      {"http://x", true},
      {"https://x/a?b", true},
      {"https://", true},
      {"x-apple.systempreferences:a", true},
      {"ms-settings:a", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"wexmor://i/abc", false},
      {"HTTPS://x", false},
      {"", false},
      {" https://x", false},
      {"https:/x", false},
      {"data:text/html,x", false},
  };
  for (auto [url, ok] : cases) {
    auto got = check_open_url(url);
    EXPECT_EQ(got.has_value(), ok) << url;
    // error() may be read only on a refusal; a wrong acceptance is already reported by the line
    // above.
    if (!ok && !got) {
      EXPECT_EQ(got.error(), "URL not allowed by the opener's scope: " + std::string(url));
    }
  }
}

TEST(Opener, EveryLocalPathIsRefused) {
  for (std::string_view path :
       {"/tmp/a.txt", "/", "", "relative", "/home/u/.cache/org.wexmor.desktop/default/x"}) {
    auto got = check_open_path(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error(), "path not allowed by the opener's scope: " + std::string(path));
  }
}

TEST(Opener, RevealFollowsThePathGuard) {
  std::vector<std::string> asked;
  // Records each question, so the test also sees how often the guard is asked and with what text.
  PathGuard guard = [&](std::string_view p) {
    asked.emplace_back(p);
    return p == "/granted/a.txt";
  };
  EXPECT_TRUE(check_reveal("/granted/a.txt", guard).has_value());
  EXPECT_FALSE(check_reveal("/granted/b.txt", guard).has_value());
  // An empty guard means refusal, even for a path that the other guard grants.
  EXPECT_FALSE(check_reveal("/granted/a.txt", PathGuard{}).has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"/granted/a.txt", "/granted/b.txt"}));
}

TEST(Wildcard, StarMatchesAnyRunTheEmptyOneToo) {
  // The pattern must cover the whole text: "a*c" fails on "abcd". Literal parts must come in
  // order, so "a*b*c" fails on "aXcYb", where no "c" follows the "b". A "?" is an ordinary
  // character.
  const struct {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "abc", true},
      {"a*", "a", true},
      {"a*c", "ac", true},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"*c*", "xcx", true},
      {"a**b", "ab", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"", "", true},
      {"", "a", false},
      {"a?", "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace wxr::config
