#include "desktop/pathguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using testing::read_file;
using testing::write_file;

class PathGuardTest : public testing::ShellTest {
 protected:
  PathGuardTest() { std::filesystem::create_directories(tmp.path / "data/profiles/default"); }
  std::filesystem::path file() { return tmp.path / "data/profiles/default.granted"; }
  std::string cache() { return (tmp.path / "cache").string(); }
  ino_t inode() {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST(PathComponents, Identity) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/tmp/a.txt", "/tmp//a.txt", true},
      {"/tmp/a.txt", "/tmp/./a.txt", true},
      {"/tmp/a.txt", "/tmp/a.txt/", true},
      {"/tmp/a.txt", "//tmp/a.txt", true},
      {"/tmp/a.txt", "/tmp/A.txt", false},
      {"/tmp/a.txt", "/tmp/a.txt/b", false},
      {"/tmp/a.txt", "tmp/a.txt", false},
      {"./a", "a", false},
      {"./a", ".//a/.", true},
      {"/./a", "/a", true},
      {"/tmp/x/../a.txt", "/tmp/a.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_key(c.a) == path_key(c.b), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(path_components("/a//b/./c/"), (std::vector<std::string_view>{"/", "a", "b", "c"}));
  EXPECT_EQ(path_components("./x/.."), (std::vector<std::string_view>{".", "x", ".."}));
  EXPECT_TRUE(path_components("").empty());
}

TEST_F(PathGuardTest, Rules) {
  grant(the_app(), "/Users/u/Documents/../Documents/a.txt");
  grant(the_app(), "/tmp/a.txt");
  grant(the_app(), "/tmp/dir");
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"/Users/u/Documents/../Documents/a.txt", false},  // ".." refuses even a grant
      {"/tmp/a.txt", true},
      {"/tmp//a.txt", true},
      {"/tmp/./a.txt", true},
      {"/tmp/A.txt", false},
      {"/tmp/a.txt/b", false},
      {"/tmp/dir", true},
      {"/tmp/dir/inside.txt", false},  // a grant covers no children
      {cache() + "/default", true},
      {cache() + "/default/", true},
      {cache() + "/default/x.png", true},
      {cache() + "/default/sub/x.png", true},
      {cache() + "/default2/x", false},
      {cache() + "/x", false},
      {cache() + "/default/../x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_allowed(the_app(), c.path), c.allowed) << c.path;
  }
}

TEST_F(PathGuardTest, NoCacheFolderOnlyDisablesTheCacheRule) {
  platform.cache_dir.clear();
  grant(the_app(), "/tmp/a.txt");
  EXPECT_TRUE(path_allowed(the_app(), "/tmp/a.txt"));
  EXPECT_FALSE(path_allowed(the_app(), "/default/x"));
}

TEST_F(PathGuardTest, TheFileFollowsTheSetAndSurvivesARestart) {
  EXPECT_FALSE(std::filesystem::exists(file()));
  grant(the_app(), "/tmp/a.txt");
  EXPECT_EQ(read_file(file()), R"(["/tmp/a.txt"])");
  const ino_t first = inode();
  grant(the_app(), "/tmp//a.txt");  // the same path: nothing written
  EXPECT_EQ(inode(), first);
  grant(the_app(), "/home/u/r\xC3\xA9sum\xC3\xA9 \"1\".pdf");
  EXPECT_EQ(read_file(file()), "[\"/tmp/a.txt\",\"/home/u/r\xC3\xA9sum\xC3\xA9 \\\"1\\\".pdf\"]");

  testing::FakePlatform again(tmp.path);
  App restarted(again, keys, options);
  EXPECT_TRUE(path_allowed(restarted, "/tmp/a.txt"));
  EXPECT_FALSE(path_allowed(restarted, "/tmp/b.txt"));
}

TEST_F(PathGuardTest, TheCapDropsTheOldestAndKeepsTheNewest) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back("/p/" + std::to_string(i));
  write_file(file(), write_grants(paths));
  grant(the_app(), "/p/new");
  const auto written = parse_grants(read_file(file()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), 5000u);
  EXPECT_EQ(written->front(), "/p/1");
  EXPECT_EQ(written->back(), "/p/new");
  EXPECT_EQ(the_app().granted.paths.size(), 5000u);
  EXPECT_TRUE(path_allowed(the_app(), "/p/new"));
  EXPECT_FALSE(path_allowed(the_app(), "/p/0"));
  // A re-grant of a kept path changes nothing, so the oldest stays.
  grant(the_app(), "/p/1");
  EXPECT_TRUE(path_allowed(the_app(), "/p/1"));
}

TEST_F(PathGuardTest, InvalidFilesAreIgnoredAndReadAgain) {
  for (const char* bad : {"{}", R"([1,"a"])", "", "[\"a\"", "null", R"(["a",null])"}) {
    SCOPED_TRACE(bad);
    write_file(file(), bad);
    EXPECT_FALSE(path_allowed(the_app(), "a"));
  }
  // Read again on the next call, spaces and all.
  write_file(file(), " [ \"/tmp/a.txt\" ] \n");
  EXPECT_TRUE(path_allowed(the_app(), "/tmp/a.txt"));
}

TEST_F(PathGuardTest, APathThatIsNoTextStaysInMemoryOnly) {
  const std::string odd = "/tmp/\xFF\xFE.bin";
  grant(the_app(), odd);
  grant(the_app(), "/tmp/ok");
  EXPECT_TRUE(path_allowed(the_app(), odd));
  EXPECT_EQ(read_file(file()), R"(["/tmp/ok"])");
}

TEST_F(PathGuardTest, AFailedWriteKeepsThePathInMemory) {
  std::filesystem::remove_all(tmp.path / "data/profiles");
  write_file(tmp.path / "data/profiles", "a file where the folder should be");
  grant(the_app(), "/tmp/a.txt");
  EXPECT_TRUE(path_allowed(the_app(), "/tmp/a.txt"));
}

}  // namespace
}  // namespace wxr::desktop
