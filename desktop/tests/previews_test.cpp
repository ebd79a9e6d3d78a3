#include "desktop/previews.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::err_text;
using testing::write_file;

constexpr const char* kNotAllowed = "PATH_NOT_ALLOWED: only files you sent or saved";
const std::string kHash64 = std::string(32, 'A') + std::string(32, 'b');

class PreviewsTest : public testing::ShellTest {
 protected:
  // A granted file with this content.
  std::string given(const std::string& name, std::string_view content = "content") {
    const auto p = tmp.path / "given" / name;
    write_file(p, content);
    grant(the_app(), p);
    return p.string();
  }
  std::filesystem::path preview_dir() { return tmp.path / "cache" / "default" / "preview"; }
  std::expected<std::string, std::string> stage(const std::string& path,
                                                std::string_view hash = kHash64,
                                                const LinkFn& link = system_link()) {
    return stage_preview(page_files(the_app()), path, hash, link);
  }
  static ino_t inode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
};

TEST(Previews, RefusedExtensions) {
  for (const char* p : {"/a/Setup.DMG", "/x.AppImage", "/a/run.sh", "/a.desktop", "/b.PY",
                        "/c.applescript", "/d.flatpakref", "/e.jar", "/f.deb"}) {
    EXPECT_TRUE(refused_extension(p)) << p;
  }
  for (const char* p : {"/a/notes.sh.txt", "/a/README", "/a.pdf", "/a.desktop.bak", "/x.rbx"}) {
    EXPECT_FALSE(refused_extension(p)) << p;
  }
}

TEST(Previews, StagedNames) {
  const std::pair<const char*, const char*> exts[] = {
      {"/v/clip.MOV", "mov"},  {"/v/README", "bin"},
      {"/v/x.tar.gz", "gz"},   {"/v/a.ver-1_2", "ver12"},
      {"/v/.bashrc", "bin"},   {"/v/a.", "bin"},
      {"/dot.d/name", "bin"},  {"/v/a.abcdefghij", "abcdefgh"},
      {"/v/a.\xFFmov", "bin"},
  };
  for (const auto& [path, ext] : exts) EXPECT_EQ(staged_extension(path), ext) << path;

  const std::string seventy(70, 'F');
  EXPECT_EQ(staged_hash(seventy), std::string(64, 'f'));
  EXPECT_EQ(staged_hash("-" + std::string(15, 'a') + "xyz!zzzz"), std::nullopt);
  EXPECT_EQ(staged_hash("g0 1-2 3.4 5:6 7;8 9a bc de f0 1"), "0123456789abcdef01");
}

TEST(Previews, PdfPageScan) {
  auto pages = [](std::string_view s) {
    return count_pdf_pages(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"<< /Type /Pages /Kids [...] >> /Type /Page\n /Type /Page\n /Type /Page\n", 3},
      {"/Type/Page>>", 1},
      {"/Type\t\r\n /Page/", 1},
      {"/Type\f/Page ", 0},  // a form feed is not skipped
      {"/Type /Page", 1},    // at the very end
      {"/Type /Pagex /Type /Page9", 0},
      {"/Type/Type /Page]", 1},
      {"/Typ", 0},
      {"", 0},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(pages(text), n) << text;
}

TEST_F(PreviewsTest, OpenFile) {
  const std::string doc = given("notes.sh.txt");
  EXPECT_EQ(answer_of("open_file", json{{"path", doc}}).kind, Answer::Kind::Ok);
  ASSERT_EQ(platform.opened.size(), 1u);
  EXPECT_EQ(platform.opened[0], doc);

  const std::string dmg = given("Setup.DMG");
  const std::string tool = given("tool");
  ::chmod(tool.c_str(), 0750);
  const auto folder = tmp.path / "given" / "folder";
  std::filesystem::create_directories(folder);
  grant(the_app(), folder);
  const std::string kProgram = "PROGRAM_NOT_OPENED: programs are not opened from chats; use Show in folder";
  EXPECT_EQ(err_text(answer_of("open_file", json{{"path", "/etc/hostname"}})), kNotAllowed);
  EXPECT_EQ(err_text(answer_of("open_file", json{{"path", dmg}})), kProgram);
  EXPECT_EQ(err_text(answer_of("open_file", json{{"path", tool}})), kProgram);
  EXPECT_EQ(err_text(answer_of("open_file", json{{"path", folder.string()}})),
            "FILE_GONE: the file is no longer there");
  EXPECT_EQ(platform.opened.size(), 1u);
  // An executable file is refused only by opening: it may still be previewed.
  EXPECT_TRUE(stage(tool).has_value());
}

TEST_F(PreviewsTest, StageRefusalsInOrder) {
  const std::string mov = given("clip.MOV");
  EXPECT_EQ(stage("/etc/hostname").error(), kNotAllowed);
  std::filesystem::remove(mov);
  EXPECT_EQ(stage(mov).error(), "FILE_GONE: the file is no longer there");
  EXPECT_EQ(stage(given("x.exe")).error(), "PROGRAM_NOT_PREVIEWED: programs are not previewed");
  EXPECT_EQ(stage(given("y.txt"), std::string(15, 'a')).error(), "hash");
  platform.cache_dir.clear();
  EXPECT_EQ(stage(given("z.txt")).error(), "no cache folder");
}

TEST_F(PreviewsTest, StageLinksReusesAndReplaces) {
  const std::string src = given("clip.MOV", "12345");
  const auto first = stage(src, std::string(70, 'C'));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (preview_dir() / (std::string(64, 'c') + ".mov")).string());
  EXPECT_EQ(inode(*first), inode(src));  // a hard link on the same volume

  // Reused by size: a link that would fail is never tried.
  int links = 0;
  const LinkFn counting = [&](const char*, const char*) {
    ++links;
    return EXDEV;
  };
  EXPECT_EQ(stage(src, std::string(70, 'C'), counting), first);
  EXPECT_EQ(links, 0);

  // A source replaced by a larger file replaces the staged file (a source grown in
  // place grows its hard link too); across volumes it is copied.
  std::filesystem::remove(src);
  write_file(src, "1234567");
  EXPECT_EQ(stage(src, std::string(70, 'C'), counting), first);
  EXPECT_EQ(links, 1);
  EXPECT_NE(inode(*first), inode(src));
  EXPECT_EQ(testing::read_file(*first), "1234567");

  // A file already inside the cache folder comes back as it is.
  EXPECT_EQ(stage(*first, ""), first);
}

TEST_F(PreviewsTest, StageRefusesToCopyMoreThanTwoGiB) {
  const std::string big = given("big.iso", "");
  ASSERT_EQ(::truncate(big.c_str(), 3LL << 30), 0);
  const LinkFn cross = [](const char*, const char*) { return EXDEV; };
  EXPECT_EQ(stage(big, kHash64, cross).error(), "TOO_LARGE_TO_PREVIEW: too large to preview");
  const auto linked = stage(big, kHash64);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(std::filesystem::file_size(*linked), 3ULL << 30);
}

TEST_F(PreviewsTest, TextAndPagesReadBoundedPrefixes) {
  const std::string ten = given("ten.txt", "0123456789");
  const std::string mib = given("mib.txt", std::string(1 << 20, 'x'));
  const Answer small = answer_of("preview_text", json{{"path", ten}});
  ASSERT_EQ(small.kind, Answer::Kind::OkBytes);
  EXPECT_EQ(small.bytes.size(), 10u);
  EXPECT_EQ(answer_of("preview_text", json{{"path", mib}}).bytes.size(), 262'148u);
  EXPECT_EQ(err_text(answer_of("preview_text", json{{"path", "/etc/hostname"}})), kNotAllowed);

  const std::string pdf = given("a.pdf", "/Type /Pages /Type /Page\n/Type /Page\n");
  EXPECT_EQ(answer_of("pdf_pages", json{{"path", pdf}}).value, 2);
  EXPECT_EQ(answer_of("pdf_pages", json{{"path", given("e.pdf", "")}}).value, 0);
  std::filesystem::remove(pdf);
  EXPECT_EQ(err_text(answer_of("pdf_pages", json{{"path", pdf}})),
            "No such file or directory (os error 2)");
  EXPECT_EQ(err_text(answer_of("pdf_pages", json{{"path", "/etc/hostname"}})), kNotAllowed);
}

}  // namespace
}  // namespace wxr::desktop
