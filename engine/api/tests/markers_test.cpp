#include "api/markers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "api/tests/engine_fixture.h"

namespace wxr::api {
namespace {

using testing::TempDir;
using testing::write_text;

// A ZIP local file header as the scan reads it, followed by the entry's bytes.
std::string zip_entry(const std::string& name, const std::string& body = "data") {
  std::string h("PK\x03\x04", 4);
  h += std::string(22, '\0');
  h += static_cast<char>(name.size() & 0xff);
  h += static_cast<char>(name.size() >> 8);
  h += std::string(2, '\0');
  return h + name + body;
}

Markers scan_text(const TempDir& t, const std::string& bytes) {
  const std::string path = t.sub("f");
  write_text(path, bytes);
  auto m = scan_markers(path);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Markers{"<error>"};
}

TEST(ScanMarkers, FixturesGiveTheirMarkers) {
  TempDir t;
  const std::string name90 = std::string(86, 'n') + ".exe";
  std::string twenty;
  Markers sixteen;
  for (int i = 0; i < 20; ++i) {
    twenty += zip_entry("tool" + std::to_string(i) + ".bat");
    if (i < 16) sixteen.push_back("ENTRY:tool" + std::to_string(i) + ".bat");
  }
  const std::string boundary = std::string(kMarkerReadSize - 5, 'x') + "classes.dex" + "tail";
  struct Case {
    const char* what;
    std::string bytes;
    Markers want;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"capital entry", zip_entry("SETUP.EXE"), {"ENTRY:setup.exe"}},
      {"harmless entry", zip_entry("readme.txt"), {}},
      {"android package",
       zip_entry("AndroidManifest.xml") + zip_entry("classes.dex") + zip_entry("res/a.png") +
           zip_entry("assets/run.sh") + zip_entry("AndroidManifest.xml"),
       {"APK", "ENTRY:classes.dex", "ENTRY:assets/run.sh"}},
      {"package inside an archive",
       zip_entry("docs/a.txt") + zip_entry("inner/App.APK"),
       {"ENTRY:inner/app.apk"}},
      {"long name cut to 80", zip_entry(name90), {"ENTRY:" + name90.substr(0, 80)}},
      {"at most 16", twenty, sixteen},
      {"name past the end", zip_entry("x.exe") + zip_entry("y.exe").substr(0, 33), {"ENTRY:x.exe"}},
      {"name length past the end",
       "PK\x03\x04" + std::string(22, '\0') + std::string("\xff\x00", 2) + "ab.exe",
       {}},
      {"header too short to read", std::string("PK\x03\x04", 4) + std::string(25, '\0'), {}},
      {"across the read boundary", boundary, {"APK"}},
      {"text naming classes.dex", "see classes.dex for details", {"APK"}},
      {"trailing spaces kept", zip_entry("run.sh  "), {"ENTRY:run.sh  "}},
      {"trailing tab and no-break space", zip_entry("a.exe\t\xC2\xA0"), {"ENTRY:a.exe\t\xC2\xA0"}},
      {"extension inside the name", zip_entry("a.exe.txt"), {}},
      {"full lower-casing", zip_entry("\xC4\xB0NSTALL.EXE"), {"ENTRY:i\xCC\x87nstall.exe"}},
      {"invalid UTF-8 replaced", zip_entry("\xff.exe"), {"ENTRY:\xEF\xBF\xBD.exe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_text(t, c.bytes), c.want) << c.what;
}

// A reader over bytes that hands them out in the given piece sizes (the last one
// repeated), then fails with err once `fail_at` bytes are out, when set.
struct PieceReader {
  std::string bytes;
  std::vector<std::size_t> pieces;
  std::size_t fail_at = std::string::npos;
  int err = EIO;
  std::size_t pos = 0, calls = 0;

  std::expected<std::size_t, std::error_code> operator()(std::span<std::uint8_t> out) {
    ++calls;
    if (pos >= fail_at) return std::unexpected(std::error_code(err, std::system_category()));
    const std::size_t piece = pieces[std::min(calls - 1, pieces.size() - 1)];
    const std::size_t n = std::min({piece, out.size(), bytes.size() - pos});
    std::copy_n(bytes.data() + pos, n, out.data());
    pos += n;
    return n;
  }
};

TEST(ScanMarkers, ShortReadsStillFindWhatStraddlesThem) {
  const std::string bytes = "AndroidManifest.xml" + zip_entry("Payload.EXE");
  // Every cut through the signature and the header: the carry-over joins them.
  for (std::size_t first = 1; first < bytes.size(); ++first) {
    PieceReader r{bytes, {first, 3}};
    auto m = scan_markers([&r](std::span<std::uint8_t> out) { return r(out); });
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Markers{"APK", "ENTRY:payload.exe"})) << first;
  }
}

TEST(ScanMarkers, APipeIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The entry sits in the first read (a pipe holds at most 64 KiB), the signature
  // long after it.
  const std::string bytes = zip_entry("x.jar") + std::string(100'000, 'z') + "classes";
  std::thread writer([&] {
    // Two writes: the reader may see the join between them at any point.
    (void)!::write(fds[1], bytes.data(), bytes.size());
    (void)!::write(fds[1], ".dex", 4);
    ::close(fds[1]);
  });
  auto m = scan_markers("/proc/self/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (Markers{"ENTRY:x.jar", "APK"}));
}

TEST(ScanMarkers, ReadErrorsAreReturnedAndDropTheMarkers) {
  PieceReader mid{zip_entry("a.exe") + std::string(kMarkerReadSize, 'q'), {kMarkerReadSize}};
  mid.fail_at = kMarkerReadSize;
  auto m = scan_markers([&mid](std::span<std::uint8_t> out) { return mid(out); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), std::error_code(EIO, std::system_category()));
  EXPECT_EQ(mid.calls, 2u);

  TempDir t;
  auto missing = scan_markers(t.sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
  auto dir = scan_markers(t.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), std::error_code(EISDIR, std::system_category()));
}

}  // namespace
}  // namespace wxr::api
