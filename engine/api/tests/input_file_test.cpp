#include "api/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/methods/devices.h"
#include "api/testing/engine_peers.h"
#include "api/tests/engine_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using namespace std::string_literals;

std::string shown_or_ok(const std::expected<void, EngineError>& r) {
  return r ? "ok" : r.error().shown();
}

TEST(InputPaths, OnlyAbsolutePathsWithoutNulOrParentSteps) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/home/u/a.png", "ok"},
      {"/home/u/..a/b..", "ok"},
      {"/home/./u//a", "ok"},
      {"", "invalid argument: path: not absolute"},
      {"a.png", "invalid argument: path: not absolute"},
      {"./a.png", "invalid argument: path: not absolute"},
      {"~/a.png", "invalid argument: path: not absolute"},
      {"/home/u/victim.txt\0.png"s, "invalid argument: path: holds a NUL character"},
      {"/home/u/../../etc/passwd", "invalid argument: path: holds a \"..\" component"},
      {"/home/u/..", "invalid argument: path: holds a \"..\" component"},
      {"/..", "invalid argument: path: holds a \"..\" component"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_or_ok(check_path(c.path)), c.want) << c.path;
  EXPECT_EQ(path_param(Json{{"path", 5}}, "path").error().shown(), "invalid argument: missing path");
  EXPECT_EQ(path_param(Json{{"dest", "/x"}}, "dest"), "/x");
}

TEST(InputFiles, OnlyRegularFilesUpToTheCapAreRead) {
  TempDir t;
  write_text(t.sub("ten"), "0123456789");
  ASSERT_EQ(::mkfifo(t.sub("fifo").c_str(), 0600), 0);
  const auto read = [](const std::string& path, std::uint64_t cap) {
    auto r = read_input_file(path, cap);
    return r ? std::string(r->begin(), r->end()) : "error " + r.error().shown();
  };
  EXPECT_EQ(read(t.sub("ten"), 10), "0123456789");
  EXPECT_EQ(read(t.sub("ten"), 9), "error io: the file is larger than 9 bytes");
  // A named pipe with no writer would block a plain open forever.
  EXPECT_EQ(read(t.sub("fifo"), 10), "error io: not a regular file");
  EXPECT_EQ(read(t.path, 10), "error io: not a regular file");
  EXPECT_EQ(read("/dev/zero", 10), "error io: not a regular file");
  EXPECT_EQ(read(t.sub("none"), 10), "error io: No such file or directory");

  auto f = InputFile::open(t.sub("ten"), 100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 10u);
  EXPECT_EQ(*f->read_at(7, 10), (Bytes{'7', '8', '9'}));
  EXPECT_TRUE(f->read_at(20, 4)->empty());
}

// Every method that takes a path checks it the same way, and the ones that read
// open only regular files and read at most their cap.
TEST(InputPaths, EveryPathMethodRefusesBadPathsPipesAndLargeFiles) {
  WXR_IN_NETNS([]() -> std::string {
    Peer p;
    if (auto e = p.start(); !e.empty()) return e;
    Fails f;
    const std::string dir = p.dir.sub("in");
    std::filesystem::create_directories(dir);
    write_text(dir + "/shared", "shared bytes");
    if (::mkfifo((dir + "/fifo").c_str(), 0600) != 0) return "mkfifo";
    const std::string large = dir + "/large";
    {
      const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kMaxBackupFileBytes + 1)) != 0) {
        return "sparse file";
      }
      ::close(fd);
    }
    const Json shared = p.ask("file.share", {{"path", dir + "/shared"}});
    if (!shared.contains("manifest")) return "file.share: " + shared.dump();
    const std::string key(64, 'a');
    const auto with = [&](const std::string& method, const std::string& path) {
      Json params{{"path", path}};
      if (method == "file.download") params = {{"manifest", shared["manifest"]}, {"dest", path}};
      if (method == "history.import") params.update({{"from", p.hex}, {"key", key}});
      if (method == "backup.stage") params["recoveryKey"] = "x";
      return p.ask(method, params);
    };
    const char* all[] = {"file.share", "file.download", "file.head",     "qr.decode",
                         "gif.info",   "history.offer", "history.import", "backup.export",
                         "backup.stage"};
    const struct {
      std::string path, error;
    } bad[] = {
        {"in/shared", "error: invalid argument: path: not absolute"},
        {dir + "/victim.txt\0.png"s, "error: invalid argument: path: holds a NUL character"},
        {dir + "/../in/shared", "error: invalid argument: path: holds a \"..\" component"},
    };
    for (const char* m : all) {
      for (const auto& c : bad) f.eq(with(m, c.path), Json(c.error), std::string(m) + " " + c.error);
    }
    f.expect(!std::filesystem::exists(dir + "/victim.txt"), "a NUL path wrote its prefix");
    for (const char* m : {"file.share", "file.head", "gif.info", "history.import", "backup.stage"}) {
      f.eq(with(m, dir + "/fifo"), Json("error: io: not a regular file"), std::string(m) + " fifo");
    }
    f.eq(with("qr.decode", dir + "/fifo"), Json{{"text", nullptr}}, "qr.decode fifo");
    for (const char* m : {"history.import", "backup.stage"}) {
      f.eq(with(m, large), Json("error: io: the file is larger than 268435456 bytes"),
           std::string(m) + " large");
    }
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
