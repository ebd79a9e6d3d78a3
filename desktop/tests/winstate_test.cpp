#include "desktop/winstate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/autostart.h"
#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class WinstateTest : public testing::ShellTest {
 protected:
  std::filesystem::path file() { return tmp.path / "data" / "window.json"; }
};

TEST_F(WinstateTest, SaveWritesOnlyTheGeometryAndMax) {
  write_file(file(), R"({"other":1,"x":5})");
  platform.position = Point{-1200, 40};
  platform.size = Size{1280, 800};
  winstate::save(platform);
  EXPECT_EQ(read_file(file()), R"({"h":800,"max":false,"w":1280,"x":-1200,"y":40})");

  // Maximised: only "max" changes, other keys stay.
  write_file(file(), R"({"h":1,"other":[1],"w":2,"x":3,"y":4})");
  platform.maximized = true;
  winstate::save(platform);
  EXPECT_EQ(read_file(file()), R"({"h":1,"max":true,"other":[1],"w":2,"x":3,"y":4})");

  // Minimised: untouched.
  platform.minimized = true;
  winstate::save(platform);
  EXPECT_EQ(read_file(file()), R"({"h":1,"max":true,"other":[1],"w":2,"x":3,"y":4})");

  // A foreign file counts as empty; a failed query keeps the old content.
  platform.minimized = platform.maximized = false;
  platform.position.reset();
  for (const char* foreign : {"[1,2]", "7", "not json"}) {
    write_file(file(), foreign);
    winstate::save(platform);
    EXPECT_EQ(read_file(file()), R"({"max":false})") << foreign;
  }

  // No data folder: nothing happens.
  platform.data_dir.clear();
  winstate::save(platform);
}

TEST(Winstate, PlacementLimits) {
  const Rect screen[] = {{0, 0, 1920, 1080}};
  auto placed = [&](std::string_view text) {
    return winstate::placement(text, screen).has_value();
  };
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"x":0,"y":0,"w":480,"h":360})", true},
      {R"({"x":0,"y":0,"w":479,"h":360})", false},
      {R"({"x":0,"y":0,"w":10000,"h":10000})", true},
      {R"({"x":0,"y":0,"w":800,"h":10001})", false},
      {R"({"x":-99,"y":0,"w":800,"h":600})", true},
      {R"({"x":1819,"y":0,"w":800,"h":600})", true},
      {R"({"x":-100,"y":0,"w":800,"h":600})", false},
      {R"({"x":1820,"y":0,"w":800,"h":600})", false},
      {R"({"x":0,"y":1030,"w":800,"h":600})", true},
      {R"({"x":0,"y":-1,"w":800,"h":600})", false},
      {R"({"x":0,"y":1031,"w":800,"h":600})", false},
      {R"({"x":12.0,"y":0,"w":800,"h":600})", false},
      {R"({"x":"0","y":0,"w":800,"h":600})", false},
      {R"({"y":0,"w":800,"h":600})", false},
      {R"({"x":9223372036854775808,"y":0,"w":800,"h":600})", false},
      {R"({"x":0,"y":0,"w":4294967776,"h":600})", true},  // low 32 bits: 480
      {R"([0,0,800,600])", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(placed(c.text), c.ok) << c.text;
  EXPECT_FALSE(winstate::placement(R"({"x":0,"y":0,"w":800,"h":600})", {}).has_value());
  const auto wrapped = winstate::placement(R"({"x":4294967301,"y":40,"w":800,"h":600})", screen);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->position.x, 5);
  const Rect two[] = {{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  EXPECT_TRUE(winstate::placement(R"({"x":-1200,"y":40,"w":800,"h":600})", two));
}

TEST_F(WinstateTest, RestoreAppliesSizePlaceThenMax) {
  write_file(file(), R"({"h":600,"max":true,"w":800,"x":100,"y":40})");
  winstate::restore(platform);
  EXPECT_EQ(platform.window_ops(), (std::vector<std::string>{"size", "move", "maximize"}));
  EXPECT_EQ(platform.position->x, 100);
  EXPECT_EQ(platform.size->width, 800u);

  // "max" with a refused place: neither moved nor maximised.
  TempDir other;
  testing::FakePlatform p2(other.path);
  write_file(other.path / "data" / "window.json",
             R"({"h":600,"max":true,"w":800,"x":5000,"y":40})");
  winstate::restore(p2);
  EXPECT_TRUE(p2.window_ops().empty());
}

// Environment switches for one test; restored after it.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n, v->c_str(), 1);
      } else {
        unsetenv(n);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

const std::string kOddExe = "/opt/a&b c/\"q\"$x\\y%z/wexmor";

TEST(Autostart, EntryText) {
  EXPECT_EQ(autostart_entry(kOddExe),
            "[Desktop Entry]\nType=Application\nName=Wexmor\n"
            "Exec=\"/opt/a&b c/\\\\\"q\\\\\"\\\\$x\\\\\\\\y%%z/wexmor\" --autostart\n"
            "X-GNOME-Autostart-enabled=true\n");
  // A line break in the path cannot start another key.
  EXPECT_EQ(autostart_entry("/a\nHidden=true").find("\nHidden"), std::string::npos);
}

TEST(Autostart, OnOffAndNoHome) {
  TempDir home;
  std::map<std::string, std::string> vars{{"HOME", home.path.string()}};
  const EnvFn env = [&](const char* n) -> std::optional<std::string> {
    const auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  const auto entry = home.path / ".config/autostart/org.wexmor.desktop.desktop";
  EXPECT_EQ(autostart_path(env), entry);
  EXPECT_FALSE(autostart_enabled(env));
  EXPECT_EQ(set_autostart(true, kOddExe, env), true);
  EXPECT_EQ(read_file(entry), autostart_entry(kOddExe));
  EXPECT_TRUE(autostart_enabled(env));
  EXPECT_EQ(set_autostart(false, kOddExe, env), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(set_autostart(false, kOddExe, env), false);

  vars["XDG_CONFIG_HOME"] = (home.path / "xdg").string();
  EXPECT_EQ(autostart_path(env), home.path / "xdg/autostart/org.wexmor.desktop.desktop");
  vars["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(autostart_path(env), entry);

  vars.clear();
  EXPECT_FALSE(autostart_enabled(env));
  EXPECT_EQ(set_autostart(true, kOddExe, env).error(), "NO_HOME: no home folder");
  EXPECT_EQ(set_autostart(true, std::nullopt, env).error(), "PROGRAM_NOT_FOUND: cannot find the Wexmor program");
}

TEST(Autostart, ValidatorAcceptsTheEntry) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  }
  TempDir dir;
  const auto file = dir.path / "org.wexmor.desktop.desktop";
  write_file(file, autostart_entry(kOddExe));
  const std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, out)) text += buf;
  EXPECT_EQ(pclose(out), 0) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

TEST_F(WinstateTest, AutostartCommandsUseTheProcessEnvironment) {
  EnvGuard guard{"HOME", "XDG_CONFIG_HOME"};
  setenv("HOME", tmp.path.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(answer_of("autostart_get").value, false);
  EXPECT_EQ(answer_of("autostart_set", nlohmann::json{{"on", true}}).value, true);
  EXPECT_NE(read_file(tmp.path / ".config/autostart/org.wexmor.desktop.desktop").find("Exec=\"/"),
            std::string::npos);
  EXPECT_EQ(answer_of("autostart_get").value, true);
  unsetenv("HOME");
  EXPECT_EQ(testing::err_text(answer_of("autostart_set", nlohmann::json{{"on", false}})),
            "NO_HOME: no home folder");
}

}  // namespace
}  // namespace wxr::desktop
