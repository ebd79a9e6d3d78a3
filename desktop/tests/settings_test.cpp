#include "desktop/settings.h"

#include <gtest/gtest.h>

#include "desktop/testing/fake_platform.h"
#include "desktop/tests/fixture.h"

namespace wxr::desktop::settings {
namespace {

namespace fs = std::filesystem;

struct Logged {
  std::vector<std::string> lines;
  Log sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Settings, BootstrapPeersFromTheFileOrTheBuiltInList) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::string fallback;
    std::string peers;
    std::vector<std::string> logged;  // a piece of each line, in order
  };
  const std::vector<Case> cases = {
      {"no file keeps the built-in list",
       std::nullopt,
       "10.0.0.1:7000,[::1]:7001",
       "10.0.0.1:7000,[::1]:7001",
       {}},
      {"no member keeps the built-in list", R"({"other":1})", "10.0.0.1:7000", "10.0.0.1:7000", {}},
      {"the file's list replaces it",
       R"({"bootstrap":["127.0.0.1:4000","[::1]:4001"]})",
       "10.0.0.1:7000",
       "127.0.0.1:4000,[::1]:4001",
       {}},
      {"an empty list means none", R"({"bootstrap":[]})", "10.0.0.1:7000", "", {}},
      {"written forms are made usual, duplicates once",
       R"({"bootstrap":["[0:0::1]:4000","[::1]:4000","127.0.0.1:04000"]})",
       "",
       "[::1]:4000,127.0.0.1:4000",
       {}},
      {"not JSON",
       "{\"bootstrap\":",
       "10.0.0.1:7000",
       "10.0.0.1:7000",
       {"settings.json is not a JSON object"}},
      {"not an object", R"(["127.0.0.1:4000"])", "", "", {"settings.json is not a JSON object"}},
      {"a text in place of a list",
       R"({"bootstrap":"127.0.0.1:4000"})",
       "10.0.0.1:7000",
       "10.0.0.1:7000",
       {"\"bootstrap\" is not a list"}},
      {"bad entries are left out, named",
       R"({"bootstrap":["example.org:4000","127.0.0.1","127.0.0.1:0","127.0.0.1:70000",)"
       R"("0.0.0.0:4000","[::]:4000"," 127.0.0.1:4000","127.0.0.1:4000,10.0.0.9:1",7,)"
       R"("127.0.0.1:4000"]})",
       "10.0.0.1:7000",
       "127.0.0.1:4000",
       {"\"example.org:4000\" refused: not an IP address", "\"127.0.0.1\" refused",
        "\"127.0.0.1:0\" refused", "\"127.0.0.1:70000\" refused", "\"0.0.0.0:4000\" refused",
        "\"[::]:4000\" refused", "\" 127.0.0.1:4000\" refused",
        "\"127.0.0.1:4000,10.0.0.9:1\" refused", "peer \"7\" refused: not a text"}},
      {"the built-in list is checked as well",
       std::nullopt,
       ",bad,,10.0.0.1:7000,",
       "10.0.0.1:7000",
       {"built-in list: bootstrap peer \"bad\" refused"}},
      {"a control character is shown escaped",
       "{\"bootstrap\":[\"\\u001b[2Jx:1\"]}",
       "",
       "",
       {"\"\\u001b[2Jx:1\" refused"}},
  };
  for (const Case& c : cases) {
    Logged log;
    const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(bootstrap_peers(text, c.fallback, log.sink()), c.peers) << c.name;
    ASSERT_EQ(log.lines.size(), c.logged.size()) << c.name;
    for (std::size_t i = 0; i < c.logged.size(); ++i) {
      EXPECT_NE(log.lines[i].find(c.logged[i]), std::string::npos)
          << c.name << ": " << log.lines[i];
    }
  }
}

TEST(Settings, TakesAtMostTheCapAndShortensLongEntriesInTheLog) {
  std::string list = R"({"bootstrap":[)";
  for (std::size_t i = 0; i <= kMaxBootstrapPeers; ++i) {
    list += "\"10.0.0." + std::to_string(i + 1) + ":4000\",";
  }
  list += "\"" + std::string(10'000, 'x') + "\"]}";
  Logged log;
  const std::string peers = bootstrap_peers(list, "", log.sink());
  EXPECT_EQ(std::count(peers.begin(), peers.end(), ',') + 1,
            static_cast<std::ptrdiff_t>(kMaxBootstrapPeers));
  EXPECT_EQ(peers.find("10.0.0.17"), std::string::npos);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("\"10.0.0.17:4000\" refused: more than 16"), std::string::npos);
  EXPECT_LT(log.lines[1].size(), 200u);
}

TEST(Settings, ReadsTheFileBesideTheWindowState) {
  testing::TempDir tmp;
  testing::FakePlatform platform(tmp.path);
  const fs::path file = tmp.path / "data" / "settings.json";
  ASSERT_EQ(settings_path(platform), file);
  Logged log;
  // Missing: quietly the built-in list.
  EXPECT_EQ(bootstrap_setting(platform, "10.0.0.1:7000", log.sink()), "10.0.0.1:7000");
  EXPECT_TRUE(log.lines.empty());
  testing::write_file(file, R"({"bootstrap":["127.0.0.1:4000"]})");
  EXPECT_EQ(bootstrap_setting(platform, "10.0.0.1:7000", log.sink()), "127.0.0.1:4000");
  // Too large to be a settings file, or not a file: the built-in list, said so.
  testing::write_file(file, std::string(kMaxFileBytes + 1, ' '));
  EXPECT_EQ(bootstrap_setting(platform, "10.0.0.1:7000", log.sink()), "10.0.0.1:7000");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(bootstrap_setting(platform, "10.0.0.1:7000", log.sink()), "10.0.0.1:7000");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("larger than"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[1].find("settings.json not read"), std::string::npos) << log.lines[1];
}

}  // namespace
}  // namespace wxr::desktop::settings
