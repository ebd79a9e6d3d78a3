#include "desktop/files.h"

#include <gtest/gtest.h>

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::err_text;
using testing::read_file;
using testing::write_file;

Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FilesTest : public testing::ShellTest {
 protected:
  std::filesystem::path cache() { return tmp.path / "cache" / "default"; }
  Answer append(std::string path, std::string_view body) {
    return answer_of("rec_append", raw(body), {{"x-path", std::move(path)}});
  }
};

TEST_F(FilesTest, CacheNamesAreFilteredThenCut) {
  const std::string allowed200(200, 'a');
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"r\xC3\xA9sum\xC3\xA9 (1).pdf", "rsum1.pdf"},
      {"", "file"},
      {"\xC3\xA9", "file"},
      {"../../etc/passwd", "....etcpasswd"},
      {allowed200, std::string(96, 'a')},
      {std::string(100, '!') + "x", "x"},  // filtered first, then cut
      {"a-b_c.D9", "a-b_c.D9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = answer_of("cache_path", json{{"name", c.name}});
    ASSERT_EQ(a.kind, Answer::Kind::Ok) << a.value;
    EXPECT_EQ(a.value, (cache() / c.file).string());
  }
  // The first call made the folder although nothing was written.
  EXPECT_TRUE(std::filesystem::is_directory(cache()));
}

TEST_F(FilesTest, DotNamesNameFoldersThatCannotBeWritten) {
  for (const char* dots : {".", ".."}) {
    SCOPED_TRACE(dots);
    const Answer p = answer_of("cache_path", json{{"name", dots}});
    ASSERT_EQ(p.kind, Answer::Kind::Ok);
    EXPECT_TRUE(std::filesystem::is_directory(p.value.get<std::string>()));
    EXPECT_EQ(err_text(answer_of("write_cache", raw("x"), {{"x-name", dots}})),
              "Is a directory (os error 21)");
  }
  EXPECT_TRUE(path_allowed(the_app(), (cache() / ".").string()));
  EXPECT_FALSE(path_allowed(the_app(), (cache() / "..").string()));
}

TEST_F(FilesTest, WriteCacheUpToItsLimit) {
  const Bytes most(kCacheWriteMax, 7);
  const Answer ok = answer_of("write_cache", most, {{"x-name", "big.bin"}});
  ASSERT_EQ(ok.kind, Answer::Kind::Ok) << ok.value;
  EXPECT_EQ(std::filesystem::file_size(cache() / "big.bin"), kCacheWriteMax);

  Bytes over(kCacheWriteMax + 1, 7);
  EXPECT_EQ(err_text(answer_of("write_cache", over, {{"x-name", "over.bin"}})), "TOO_LARGE: too large");
  EXPECT_FALSE(std::filesystem::exists(cache() / "over.bin"));

  // Writing a name again replaces the file.
  ASSERT_EQ(answer_of("write_cache", raw("ab"), {{"x-name", "big.bin"}}).kind, Answer::Kind::Ok);
  EXPECT_EQ(read_file(cache() / "big.bin"), "ab");
}

TEST_F(FilesTest, CacheFolderErrors) {
  platform.cache_dir.clear();
  EXPECT_EQ(err_text(answer_of("cache_path", json{{"name", "a"}})), "no cache folder");
  platform.cache_dir = tmp.path / "blocker";
  write_file(tmp.path / "blocker", "a file where the folder should be");
  EXPECT_EQ(err_text(answer_of("write_cache", raw("x"), {{"x-name", "a"}})),
            "Not a directory (os error 20)");
}

TEST_F(FilesTest, RecordingsLifeCycle) {
  const auto rec = tmp.path / "picked" / "r.webm";
  write_file(rec, "old content");
  platform.saved = rec;

  // Opened twice: emptied, listed twice, granted.
  for (int i = 0; i < 2; ++i) {
    const Answer a = answer_of("rec_open", json{{"name", "r.webm"}});
    ASSERT_EQ(a.kind, Answer::Kind::Ok) << a.value;
    EXPECT_EQ(a.value, rec.string());
  }
  EXPECT_EQ(read_file(rec), "");
  EXPECT_EQ(the_app().recordings.value.size(), 2u);
  EXPECT_TRUE(path_allowed(the_app(), rec.string()));

  // Appends find the entry through percent-encoding and doubled separators.
  EXPECT_EQ(append(rec.string(), "ab").kind, Answer::Kind::Ok);
  std::string encoded = rec.string();
  encoded.replace(encoded.rfind('/'), 1, "%2F/");
  EXPECT_EQ(append(encoded, "cd").kind, Answer::Kind::Ok);
  EXPECT_EQ(read_file(rec), "abcd");
  EXPECT_EQ(err_text(answer_of("rec_append", json::object(), {{"x-path", rec.string()}})),
            "raw body expected");

  // A deleted file is not re-created and stays listed.
  std::filesystem::remove(rec);
  EXPECT_EQ(err_text(append(rec.string(), "x")), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(rec));
  EXPECT_EQ(err_text(append(rec.string(), "x")), "No such file or directory (os error 2)");

  // One close removes both entries.
  EXPECT_EQ(answer_of("rec_close", json{{"path", rec.string()}}).kind, Answer::Kind::Ok);
  EXPECT_TRUE(the_app().recordings.value.empty());
  EXPECT_EQ(err_text(append(rec.string(), "x")), "not a recording");
  EXPECT_EQ(err_text(append((tmp.path / "never").string(), "x")), "not a recording");
  EXPECT_EQ(answer_of("rec_close", json{{"path", "/never/opened"}}).kind, Answer::Kind::Ok);
}

TEST_F(FilesTest, RecOpenCancelledOrUncreatable) {
  EXPECT_TRUE(answer_of("rec_open", json{{"name", "r"}}).value.is_null());
  platform.saved = tmp.path / "missing-folder" / "r.webm";
  EXPECT_EQ(err_text(answer_of("rec_open", json{{"name", "r"}})),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(the_app().recordings.value.empty());
}

}  // namespace
}  // namespace wxr::desktop
