#include "desktop/file_dialogs.h"

#include <gtest/gtest.h>

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::err_text;
namespace fs = std::filesystem;

class FileDialogsTest : public testing::ShellTest {
 protected:
  Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }
  fs::path granted_file() { return tmp.path / "data/profiles/default.granted"; }
  Answer save_bytes(Body body, Headers headers) {
    return answer_of("save_bytes", std::move(body), std::move(headers));
  }
};

TEST_F(FileDialogsTest, PickFilesGrantsTheLocalChoicesInOrder) {
  EXPECT_EQ(answer_of("pick_files").value, json::array());
  EXPECT_FALSE(fs::exists(granted_file()));

  fs::create_directories(tmp.path / "data/profiles");
  platform.files = {"/home/u/b.txt", "relative/x", "/home/u/a.txt", "smb:/server/c"};
  const Answer a = answer_of("pick_files");
  ASSERT_EQ(a.kind, Answer::Kind::Ok);
  EXPECT_EQ(a.value, json({"/home/u/b.txt", "/home/u/a.txt"}));
  EXPECT_TRUE(path_allowed(the_app(), "/home/u/b.txt"));
  EXPECT_TRUE(path_allowed(the_app(), "/home/u/a.txt"));
  EXPECT_FALSE(path_allowed(the_app(), "relative/x"));
  EXPECT_EQ(testing::read_file(granted_file()), R"(["/home/u/b.txt","/home/u/a.txt"])");
}

TEST_F(FileDialogsTest, PickImageAndSavePathAnswerNullWithoutALocalChoice) {
  EXPECT_TRUE(answer_of("pick_image").value.is_null());
  platform.image = "photos/p.png";
  EXPECT_TRUE(answer_of("pick_image").value.is_null());
  platform.image = "/home/u/p.png";
  EXPECT_EQ(answer_of("pick_image").value, "/home/u/p.png");
  EXPECT_TRUE(path_allowed(the_app(), "/home/u/p.png"));

  EXPECT_TRUE(answer_of("save_path", json{{"name", ""}}).value.is_null());
  platform.saved = "out.txt";
  EXPECT_TRUE(answer_of("save_path", json{{"name", "x y.txt"}}).value.is_null());
  EXPECT_FALSE(path_allowed(the_app(), "out.txt"));
  platform.saved = "/home/u/out.txt";
  EXPECT_EQ(answer_of("save_path", json{{"name", "x y.txt"}}).value, "/home/u/out.txt");
  EXPECT_TRUE(path_allowed(the_app(), "/home/u/out.txt"));
  EXPECT_EQ(platform.suggested, (std::vector<std::string>{"", "x y.txt", "x y.txt"}));
}

TEST_F(FileDialogsTest, SaveBytesChecksEverythingBeforeTheDialog) {
  const Bytes biggest(kSaveBytesMax, 0x5A);
  Bytes too_big = biggest;
  too_big.push_back(0);
  struct Case {
    const char* name;
    Body body;
    Headers headers;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"too large", too_big, {{"x-name", "a.bin"}}, "TOO_LARGE: too large"},
      {"JSON body", json::object(), {{"x-name", "a.bin"}}, "raw body expected"},
      {"no name", raw("x"), {}, "BAD_NAME: name"},
      {"raw non-ASCII name", raw("x"), {{"x-name", "caf\xC3\xA9"}}, "BAD_NAME: name"},
  };
  platform.saved = tmp.path / "out.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err_text(save_bytes(c.body, c.headers)), c.error);
  }
  EXPECT_EQ(platform.dialogs_shown(), 0u);
  EXPECT_FALSE(fs::exists(tmp.path / "out.bin"));

  const Answer a = save_bytes(biggest, {{"x-name", "a%20b.txt"}});
  EXPECT_EQ(a.value, (tmp.path / "out.bin").string());
  EXPECT_EQ(platform.suggested, std::vector<std::string>{"a b.txt"});
  EXPECT_EQ(fs::file_size(tmp.path / "out.bin"), kSaveBytesMax);
  // A second save replaces the file.
  EXPECT_EQ(save_bytes(raw("short"), {{"x-name", "a"}}).kind, Answer::Kind::Ok);
  EXPECT_EQ(testing::read_file(tmp.path / "out.bin"), "short");
}

TEST_F(FileDialogsTest, SaveBytesCancelledWritesNothingAndAFailedWriteKeepsTheGrant) {
  EXPECT_TRUE(save_bytes(raw("x"), {{"x-name", "a"}}).value.is_null());
  const fs::path nowhere = tmp.path / "missing/dir/out.bin";
  platform.saved = nowhere;
  const std::string text = err_text(save_bytes(raw("x"), {{"x-name", "a"}}));
  EXPECT_EQ(text, "No such file or directory (os error 2)");
  EXPECT_TRUE(path_allowed(the_app(), nowhere.string()));
}

TEST_F(FileDialogsTest, PreviewSaveCopyNeedsAnAllowedSourceAndSkipsItself) {
  const fs::path src = tmp.path / "src.txt";
  testing::write_file(src, "source");
  EXPECT_EQ(err_text(answer_of("preview_save_copy", json{{"path", src.string()}, {"name", "c"}})),
            "PATH_NOT_ALLOWED: only files you sent or saved");
  EXPECT_EQ(platform.dialogs_shown(), 0u);

  grant(the_app(), src);
  // The source chosen as its own destination under another spelling: nothing copied.
  const std::string doubled = tmp.path.string() + "//src.txt";
  platform.saved = doubled;
  EXPECT_EQ(answer_of("preview_save_copy", json{{"path", src.string()}, {"name", "c"}}).value,
            doubled);
  EXPECT_EQ(testing::read_file(src), "source");

  const fs::path dst = tmp.path / "copy.txt";
  testing::write_file(dst, "an older and longer file");
  platform.saved = dst;
  EXPECT_EQ(answer_of("preview_save_copy", json{{"path", src.string()}, {"name", "c"}}).value,
            dst.string());
  EXPECT_EQ(testing::read_file(dst), "source");

  platform.saved.reset();
  EXPECT_TRUE(
      answer_of("preview_save_copy", json{{"path", src.string()}, {"name", "c"}}).value.is_null());

  fs::remove(src);
  platform.saved = dst;
  const std::string gone =
      err_text(answer_of("preview_save_copy", json{{"path", src.string()}, {"name", "c"}}));
  EXPECT_EQ(gone, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wxr::desktop
