/*
 * Sends component commands, named plugin:component|command, through invoke_handler and compares
 * the answers with a test platform. The fixture fills in that platform's window and monitor facts;
 * it also records the badges, notifications, URLs and paths it receives, which the tests read
 * back. A call must pass the access list for its window and name before its module sees it, and
 * each kind of refusal has its own text. Listeners and the latest deep link stay in the app
 * between calls, so those tests depend on the order of their steps.
 */
#include "desktop/components.h"

#include <gtest/gtest.h>

#include "desktop/config/acl.h"
#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::err_text;

// full("window", "title") gives "plugin:window|title".
std::string full(std::string_view component, std::string_view command) {
  return "plugin:" + std::string(component) + "|" + std::string(command);
}

class ComponentsTest : public testing::ShellTest {
 protected:
  ComponentsTest() {
    // The second rectangle is the work area: Left loses 32 pixels at the top, and 1080 - 32 leaves
    // 1048. Right starts at x 1920, exactly where Left ends, which the point lookups rely on.
    platform.monitor_list = {
        {"Left", {0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1.0, false},
        {"Right", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}, 2.0, true},
    };
    platform.facts.title = "Wexmor";
    // Inner and outer values all differ, so an answer that mixes them up fails.
    platform.facts.inner_position = Point{1940, 60};
    platform.facts.outer_position = Point{1930, 30};
    platform.facts.inner_size = {1300, 800};
    platform.facts.outer_size = {1320, 840};
    platform.facts.scale = 2.0;
    platform.facts.maximized = true;
    platform.facts.dark_theme = true;
    // An index into monitor_list counted from zero, so the window is on Right, which is also the
    // primary one.
    platform.facts.monitor = 1;
    platform.cursor = Point{5, -7};
  }

  // Sends one call, from the main window unless told otherwise, and returns its first answer
  // whether it is a success or an error.
  Answer run(std::string name, json args = json::object(), std::string window = "main") {
    Invocation inv;
    inv.name = std::move(name);
    inv.window = std::move(window);
    inv.body = std::move(args);
    testing::Answers a;
    inv.resolver = a.resolver();
    // A refused name must be taken as well, because the refusal is its answer.
    EXPECT_TRUE(invoke_handler(shared_app(), std::move(inv)));
    return a.first();
  }
  // For calls that must succeed. On an error it records a failure with the error text and still
  // returns the value, so the caller's own comparison runs too.
  json value(std::string name, json args = json::object()) {
    const Answer a = run(name, std::move(args));
    EXPECT_EQ(a.kind, Answer::Kind::Ok) << name << ": " << a.value.dump();
    return a.value;
  }
};

// Walks the whole grant table rather than a list of its own, and sorts each command by the answer
// it gets.
TEST_F(ComponentsTest, EveryNamedCommandReachesItsModuleOrSaysWhyNot) {
  int built = 0, unavailable = 0, refused = 0;
  for (const auto& c : config::authority().components) {
    for (const auto& cmd : c.commands) {
      const std::string name = full(c.name, cmd.name);
      SCOPED_TRACE(name);
      if (cmd.granted) {
        // The grant table and the dispatcher agree on what this platform builds.
        EXPECT_EQ(component_built(c.name, cmd.name), cmd.on_linux);
      }
      // Called without arguments, so a built command may well complain about a missing one. That
      // still proves it was reached, and just the two refusal texts are ruled out for it.
      const std::string e = err_text(run(name));
      if (!cmd.granted) {
        EXPECT_EQ(e, "Command " + name + " not allowed by ACL");
        ++refused;
      } else if (!cmd.on_linux) {
        EXPECT_EQ(e, "not available on this platform: " + name);
        ++unavailable;
      } else {
        EXPECT_EQ(e.find("not available"), std::string::npos) << e;
        EXPECT_EQ(e.find("not allowed by ACL"), std::string::npos) << e;
        ++built;
      }
    }
  }
  // Of 115 granted commands 45 are built here, which leaves 70 unavailable; with the 74 refused
  // ones the table names 189. Granting or building a command must change these numbers.
  EXPECT_EQ(built + unavailable, 115);
  EXPECT_EQ(refused, 74);
  EXPECT_EQ(built, 45);
}

TEST_F(ComponentsTest, RefusedCallersAndUnknownNames) {
  // An unknown component, a missing separator and a different letter case get the same text as a
  // command that is not granted, so the answer does not reveal whether a name exists.
  for (const char* name :
       {"plugin:nosuch|x", "plugin:window", "plugin:WINDOW|title", "plugin:window|set_size"}) {
    EXPECT_EQ(err_text(run(name)), "Command " + std::string(name) + " not allowed by ACL");
  }
  // A granted name passes from "main" only.
  EXPECT_EQ(value("plugin:window|inner_size"), (json{{"width", 1300}, {"height", 800}}));
  EXPECT_EQ(err_text(run("plugin:window|inner_size", json::object(), "settings")),
            "Command plugin:window|inner_size not allowed by ACL");
}

TEST_F(ComponentsTest, ApplicationAndWindowAnswers) {
  // Right's work area equals its full area, so position and size appear twice with the same
  // numbers.
  const json right = {
      {"name", "Right"},
      {"position", {{"x", 1920}, {"y", 0}}},
      {"size", {{"width", 2560}, {"height", 1440}}},
      {"workArea",
       {{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}},
      {"scaleFactor", 2.0}};
  const struct {
    std::string name;
    json args;
    json want;
  } cases[] = {
      {"app|name", {}, "Wexmor"},
      {"app|version", {}, "0.33.0"},
      {"app|identifier", {}, "org.wexmor.desktop"},
      {"app|supports_multiple_windows", {}, false},
      {"window|get_all_windows", {}, json::array({"main"})},
      {"window|title", {}, "Wexmor"},
      {"window|theme", {}, "dark"},
      {"window|scale_factor", {}, 2.0},
      {"window|inner_position", {}, {{"x", 1940}, {"y", 60}}},
      {"window|outer_position", {}, {{"x", 1930}, {"y", 30}}},
      {"window|outer_size", {}, {{"width", 1320}, {"height", 840}}},
      {"window|is_maximized", {}, true},
      {"window|is_minimized", {}, false},
      {"window|current_monitor", {}, right},
      {"window|primary_monitor", {}, right},
      {"window|monitor_from_point", {{"x", 1920}, {"y", 1439.5}}, right},
      {"window|monitor_from_point", {{"x", -1}, {"y", 0}}, nullptr},
      {"window|cursor_position", {}, {{"x", 5}, {"y", -7}}},
      {"window|set_badge_count", {{"count", 3}}, nullptr},
      {"notification|is_permission_granted", {}, true},
      {"notification|request_permission", {}, "granted"},
      {"deep-link|get_current", {}, nullptr},
  };
  // The left edge of a monitor belongs to it: x 1920 is Right and no longer Left, and y 1439.5 is
  // still above its end at 1440. The point (-1, 0) is on neither monitor and gives null, not the
  // nearest one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    // Empty braces in a row make a null JSON value, which is turned into the empty object a call
    // without arguments carries.
    EXPECT_EQ(value("plugin:" + c.name, c.args.is_null() ? json::object() : c.args), c.want);
  }
  EXPECT_EQ(value("plugin:window|available_monitors").size(), 2u);
  // A number in a string is refused, not converted.
  EXPECT_EQ(err_text(run("plugin:window|monitor_from_point", {{"x", "1"}, {"y", 0}})),
            argument_error("plugin:window|monitor_from_point", "x", "expected a number"));

  platform.facts.outer_position.reset();  // a system that hides window places
  EXPECT_EQ(err_text(run("plugin:window|outer_position")),
            "the window's position is not available here");
  // Without a window, questions about it fail, but the list of windows is still a valid answer and
  // is empty.
  platform.window = false;
  EXPECT_EQ(err_text(run("plugin:window|inner_size")), "window not found");
  EXPECT_EQ(value("plugin:window|get_all_windows"), json::array());
}

TEST_F(ComponentsTest, BadgeCountReachesTheLauncher) {
  EXPECT_EQ(value("plugin:window|set_badge_count", {{"count", 0}}), nullptr);
  EXPECT_EQ(value("plugin:window|set_badge_count", {{"count", nullptr}}), nullptr);
  EXPECT_EQ(value("plugin:window|set_badge_count"), nullptr);
  EXPECT_EQ(value("plugin:window|set_badge_count", {{"count", 3}}), nullptr);
  // Three clears (0, null, absent), then the count.
  EXPECT_EQ(platform.badges, (std::vector<std::optional<std::int64_t>>{
                                 std::nullopt, std::nullopt, std::nullopt, 3}));
  // The last value is 2^33, which no longer fits in 32 bits; the others are negative, fractional
  // and text.
  for (const json& bad : {json(-1), json(1.5), json("3"), json(std::uint64_t(1) << 33)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(err_text(run("plugin:window|set_badge_count", {{"count", bad}})),
              argument_error("plugin:window|set_badge_count", "count",
                             "expected an unsigned number"));
  }
  // Still four entries: a refused count is stopped before the platform is called.
  EXPECT_EQ(platform.badges.size(), 4u);
  // The platform's own error text is passed on unchanged.
  platform.badge_error = "The connection is closed";
  EXPECT_EQ(err_text(run("plugin:window|set_badge_count", {{"count", 1}})), "The connection is closed");
}

TEST_F(ComponentsTest, ListenersAreKeptUntilRemoved) {
  // Returns the id that unlisten needs later; the handler number is the same each time, so it
  // cannot be what tells two listeners apart.
  const auto listen = [&](std::string event) {
    return value("plugin:event|listen", {{"event", event}, {"handler", 7}});
  };
  // Reads the shared table under its mutex and releases it on return, before the next command uses
  // the table.
  const auto count = [&](std::string_view event) {
    std::lock_guard lk(the_app().listeners.m);
    return the_app().listeners.value.count(event);
  };
  const json a = listen("engine");
  const json b = listen("engine");
  const json c = listen("deep-link");
  EXPECT_NE(a, b);
  EXPECT_EQ(count("engine"), 2u);
  EXPECT_EQ(count("deep-link"), 1u);
  // An id removes only its own event's listener, once.
  EXPECT_EQ(value("plugin:event|unlisten", {{"event", "deep-link"}, {"eventId", a}}), nullptr);
  EXPECT_EQ(count("engine"), 2u);
  EXPECT_EQ(value("plugin:event|unlisten", {{"event", "engine"}, {"eventId", a}}), nullptr);
  // Removing an id that is already gone answers null and not an error.
  EXPECT_EQ(value("plugin:event|unlisten", {{"event", "engine"}, {"eventId", a}}), nullptr);
  EXPECT_EQ(count("engine"), 1u);
  EXPECT_EQ(count("deep-link"), 1u);
  // Empty, with a space, with a newline and with a letter outside ASCII.
  for (const char* bad : {"", "a b", "x\n", "\xc3\xa9"}) {
    EXPECT_EQ(err_text(run("plugin:event|listen", {{"event", bad}})),
              argument_error("plugin:event|listen", "event", "invalid event name"));
  }
  // A page that only ever listens meets the table's bound.
  {
    // The inner block ends the lock before the next listen call, which works on the same table.
    std::lock_guard lk(the_app().listeners.m);
    // add() gives a false value once the table is full, which ends the loop with the size exactly
    // at the limit.
    while (the_app().listeners.value.add("filler")) {
    }
    EXPECT_EQ(the_app().listeners.value.size(), ListenerTable::kMaxListeners);
  }
  EXPECT_EQ(err_text(run("plugin:event|listen", {{"event", "engine"}})),
            "too many event listeners");
  // Removing one listener frees one place, so the listen call after it succeeds again.
  EXPECT_EQ(value("plugin:event|unlisten", {{"event", "engine"}, {"eventId", b}}), nullptr);
  EXPECT_TRUE(listen("engine").is_number_unsigned());
  (void)c;
}

TEST_F(ComponentsTest, DeepLinkIsTheLatestAcceptedOne) {
  // The links arrive as a JSON array in text form. The https entry is dropped and the wexmor one
  // is kept.
  on_deep_link(the_app(), R"(["https://not-ours", "wexmor://i/abc"])");
  EXPECT_EQ(value("plugin:deep-link|get_current"), json::array({"wexmor://i/abc"}));
  // A batch without an accepted link leaves the earlier one in place instead of clearing it.
  on_deep_link(the_app(), R"(["https://not-ours"])");
  EXPECT_EQ(value("plugin:deep-link|get_current"), json::array({"wexmor://i/abc"}));
}

TEST_F(ComponentsTest, DialogsAnswerPathsWithoutGrantingThem) {
  // The relative path is left out of the answers. Asking for several files gives an array of the
  // other two; without "multiple" the answer is the first path as a plain string.
  platform.files = {"/home/u/a.txt", "relative/b.txt", "/home/u/c.txt"};
  EXPECT_EQ(value("plugin:dialog|open", {{"multiple", true}}),
            json::array({"/home/u/a.txt", "/home/u/c.txt"}));
  EXPECT_EQ(value("plugin:dialog|open"), "/home/u/a.txt");
  platform.saved = "/home/u/out.pdf";
  EXPECT_EQ(value("plugin:dialog|save", {{"defaultPath", "/tmp/x/report.pdf"}}), "/home/u/out.pdf");
  // Just the file name of defaultPath reaches the dialog; the directory is dropped.
  EXPECT_EQ(platform.suggested, std::vector<std::string>{"report.pdf"});
  // Nothing chosen answers null, even where an array was asked for.
  platform.files.clear();
  EXPECT_EQ(value("plugin:dialog|open", {{"multiple", true}}), nullptr);
  // Choosing a path in these dialogs gives the page its name but no access: both paths are still
  // outside what path_allowed accepts.
  EXPECT_FALSE(path_allowed(the_app(), "/home/u/a.txt"));
  EXPECT_FALSE(path_allowed(the_app(), "/home/u/out.pdf"));
}

TEST_F(ComponentsTest, NotifyIsTheShellsNotification) {
  EXPECT_EQ(value("plugin:notification|notify", {{"title", "Hi"}, {"body", "there"}}), nullptr);
  // A missing body is passed on as an empty string.
  EXPECT_EQ(value("plugin:notification|notify", {{"title", "Only"}}), nullptr);
  const std::vector<std::pair<std::string, std::string>> want = {{"Hi", "there"}, {"Only", ""}};
  EXPECT_EQ(platform.notifications, want);
}

TEST_F(ComponentsTest, OpenerChecksBeforeTheSystemSeesAnything) {
  EXPECT_EQ(value("plugin:opener|open_url", {{"url", "https://x/a?b"}}), nullptr);
  EXPECT_EQ(err_text(run("plugin:opener|open_url", {{"url", "file:///etc/passwd"}})),
            "URL not allowed by the opener's scope: file:///etc/passwd");
  // The list holds the https address alone, so the refused one did not get as far as the platform.
  EXPECT_EQ(platform.urls, std::vector<std::string>{"https://x/a?b"});

  // Lies under the cache's "default" directory, so it may be revealed without a grant.
  const auto inside = platform.cache_dir / "default" / "shown.txt";
  const std::string granted = (tmp.path / "granted.txt").string();
  // Makes this path acceptable for revealing, which is a separate right from opening it.
  grant(the_app(), granted);
  // No local path opens through the opener, not even a granted one.
  EXPECT_EQ(err_text(run("plugin:opener|open_path", {{"path", granted}})),
            "path not allowed by the opener's scope: " + granted);
  EXPECT_TRUE(platform.opened.empty());

  EXPECT_EQ(value("plugin:opener|reveal_item_in_dir", {{"path", inside.string()}}), nullptr);
  EXPECT_EQ(value("plugin:opener|reveal_item_in_dir", {{"path", granted}}), nullptr);
  // The second path begins with the allowed directory but leaves it through "..", so comparing the
  // beginning of the text would not be enough.
  for (const std::string other :
       {std::string("/etc/passwd"), (platform.cache_dir / "default" / ".." / "x").string()}) {
    EXPECT_EQ(err_text(run("plugin:opener|reveal_item_in_dir", {{"path", other}})),
              "path not allowed by the opener's scope: " + other);
  }
  // Exactly the two accepted paths, in call order; the refused ones left no trace.
  EXPECT_EQ(platform.revealed, (std::vector<std::filesystem::path>{inside, granted}));
  // Set after the successful calls, because from here on the reveal call fails; its text comes
  // back word for word.
  platform.reveal_error = "The name org.freedesktop.FileManager1 was not provided";
  EXPECT_EQ(err_text(run("plugin:opener|reveal_item_in_dir", {{"path", granted}})),
            *platform.reveal_error);
}

}  // namespace
}  // namespace wxr::desktop
