/*
 * Pins the access table and the answers check_access gives from it. The first tests walk
 * authority() itself, so they compare the table with fixed counts and then ask check_access about
 * each command it holds, as the main window and as callers that must be refused. The later tests
 * use literal names: chosen grants and refusals, malformed names, application commands and the one
 * scoped grant. A change to the grants therefore has to be matched in the counts here as well as
 * in the named cases.
 */
#include "desktop/config/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace wxr::config {
namespace {

// The caller the grants are written for: window label "main" and a local page. The refused callers
// below each differ from it in one field.
const Caller kMain{"main", "main", true};

std::string full(std::string_view component, std::string_view command) {
  return "plugin:" + std::string(component) + "|" + std::string(command);
}

// The exact text a refused page receives, with the name quoted as it was sent.
std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

TEST(Acl, CountsPerComponent) {
  // component -> {granted, refused}
  const std::map<std::string_view, std::pair<int, int>> expected = {
      {"app", {8, 7}},      {"event", {4, 0}},     {"image", {5, 0}},  {"menu", {22, 0}},
      {"path", {8, 0}},     {"resources", {1, 0}}, {"tray", {12, 0}},  {"webview", {4, 14}},
      {"window", {29, 49}}, {"deep-link", {1, 3}}, {"dialog", {2, 1}}, {"notification", {16, 0}},
      {"opener", {3, 0}},
  };
  // operator[] creates {0, 0} on first use, so a component with no refused command still compares
  // equal to its {n, 0} entry.
  std::map<std::string_view, std::pair<int, int>> got;
  int granted = 0, refused = 0;
  for (const auto& c : authority().components) {
    std::set<std::string_view> names;
    for (const auto& cmd : c.commands) {
      // Names are collected per component, since the same command name may occur in two
      // components; a duplicate within one would inflate the counts.
      EXPECT_TRUE(names.insert(cmd.name).second) << "duplicate " << full(c.name, cmd.name);
      (cmd.granted ? got[c.name].first : got[c.name].second)++;
      (cmd.granted ? granted : refused)++;
    }
  }
  EXPECT_EQ(got, expected);
  // The sums of the two columns above: 115 granted and 74 refused, 189 commands in all.
  EXPECT_EQ(granted, 115);
  EXPECT_EQ(refused, 74);
  EXPECT_EQ(authority().grants.size(), 115u);
  EXPECT_TRUE(authority().denials.empty());
  EXPECT_FALSE(authority().app_commands_checked);
}

TEST(Acl, EveryNamedCommandAnswersByItsGrant) {
  // One deviation from kMain at a time, so each field is shown to matter by itself; "Main" shows
  // that labels are compared with case.
  const Caller others[] = {
      {"settings", "main", true},  // another window label
      {"", "main", true},
      {"main", "main", false},  // a remote page in the main window
      {"Main", "main", true},
  };
  // Counted so that an empty table cannot pass by never entering the loops; 189 is 115 + 74.
  int checked = 0;
  for (const auto& c : authority().components) {
    for (const auto& cmd : c.commands) {
      const std::string name = full(c.name, cmd.name);
      SCOPED_TRACE(name);
      ++checked;
      auto mine = check_access(name, kMain);
      if (cmd.granted) {
        ASSERT_TRUE(mine.has_value());
        ASSERT_NE(mine->grant, nullptr);
        // Compares addresses: the grant must point at this very table entry, not at an equal copy.
        EXPECT_EQ(mine->grant->command, &cmd);
        ASSERT_EQ(mine->grant->windows.size(), 1u);
        EXPECT_EQ(mine->grant->windows[0], "main");
        EXPECT_TRUE(mine->grant->webviews.empty());
        // Among the granted commands, open_url is the one whose grant carries a scope.
        EXPECT_EQ(mine->grant->scope.has_value(), name == "plugin:opener|open_url");
      } else {
        ASSERT_FALSE(mine.has_value());
        EXPECT_EQ(mine.error(), refusal(name));
      }
      for (const auto& other : others) {
        auto got = check_access(name, other);
        ASSERT_FALSE(got.has_value()) << other.window << " local=" << other.local;
        EXPECT_EQ(got.error(), refusal(name));
      }
    }
  }
  EXPECT_EQ(checked, 189);
}

TEST(Acl, NamedEdgesOfTheGrants) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plugin:dialog|open", true},           {"plugin:dialog|save", true},
      {"plugin:dialog|message", false},       {"plugin:window|set_badge_count", true},
      {"plugin:window|inner_size", true},     {"plugin:window|is_focused", true},
      {"plugin:window|close", false},         {"plugin:window|hide", false},
      {"plugin:window|show", false},          {"plugin:window|set_position", false},
      {"plugin:window|set_size", false},      {"plugin:window|set_focus", false},
      {"plugin:window|set_title", false},     {"plugin:window|start_dragging", false},
      {"plugin:deep-link|get_current", true}, {"plugin:deep-link|register", false},
      {"plugin:deep-link|unregister", false}, {"plugin:opener|open_path", true},
      {"plugin:notification|notify", true},   {"plugin:app|version", true},
      {"plugin:app|app_hide", false},
  };
  for (auto [name, allowed] : cases)
    EXPECT_EQ(check_access(name, kMain).has_value(), allowed) << name;
}

TEST(Acl, UnknownNamesAreRefusedQuotingThePage) {
  // Covers an unknown component, an unknown command, a missing or empty part, a second "|", wrong
  // case, a missing "plugin:" prefix and a trailing newline. The newline has to survive in the
  // message too.
  for (std::string_view name :
       {"plugin:nosuch|version", "plugin:window|no_such_command", "plugin:window", "plugin:|",
        "plugin:window|inner_size|x", "plugin:WINDOW|inner_size", "window|inner_size",
        "unknown_app_command", "", "plugin:opener|open_url\n"}) {
    auto got = check_access(name, kMain);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), refusal(name));
  }
}

TEST(Acl, ApplicationCommandsAlwaysPass) {
  ASSERT_EQ(app_commands().size(), 32u);
  const Caller anyone[] = {kMain, {"other", "x", false}, {"", "", false}};
  for (auto name : app_commands()) {
    for (const auto& caller : anyone) {
      auto got = check_access(name, caller);
      ASSERT_TRUE(got.has_value()) << name;
      // A null grant marks a command that passed without one, so callers must test the pointer
      // before they read a scope through it.
      EXPECT_EQ(got->grant, nullptr);
    }
  }
}

TEST(Acl, OpenUrlCarriesScopeOne) {
  auto got = check_access("plugin:opener|open_url", kMain);
  ASSERT_TRUE(got.has_value());
  const ScopeRecord* scope = scope_of(*got->grant);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->id, 1u);
  // Copied into a vector so that the comparison covers order and length as well as the patterns.
  const std::vector<std::string_view> allow(scope->allow.begin(), scope->allow.end());
  EXPECT_EQ(allow, (std::vector<std::string_view>{"x-apple.systempreferences:*", "ms-settings:*",
                                                  "https://*", "http://*", "mailto:*", "tel:*"}));
  EXPECT_TRUE(scope->deny.empty());
}

TEST(Acl, UnavailableIsNotTheAclRefusal) {
  EXPECT_EQ(unavailable_message("plugin:tray|new"),
            "not available on this platform: plugin:tray|new");
}

}  // namespace
}  // namespace wxr::config
