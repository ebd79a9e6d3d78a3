/*
 * Drives the command dispatcher from call to answer: a name is looked up, its arguments are read
 * from a JSON body or from headers, its slot in the app's table runs, and a result or error text
 * goes to a resolver once. The fixture leaves two slots filled, so another command whose arguments
 * read well answers NOT_BUILT with its part. A test that wants a real result puts a lambda in the
 * slot before calling. The rest covers the registry behind the lookup, its agreement with the
 * access list and errors.js, and the percent-decoding and UTF-8 helpers.
 */
#include "desktop/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/command_registry.h"
#include "desktop/config/acl.h"

#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::Answers;
using testing::err_text;

// The dispatcher on a table holding only the shell's own slots, so every other
// command shows its unbuilt answer and its argument reading.
class CommandsTest : public testing::ShellTest {
 protected:
  // The two real slots are copied into the fresh table before it replaces the app's, because the
  // move assignment overwrites the whole table.
  void SetUp() override {
    Commands bare;
    bare.app_close = the_app().commands.app_close;
    bare.notify = the_app().commands.notify;
    the_app().commands = std::move(bare);
  }
};

// A literal becomes a view that ends at its first NUL, so raw("\x01") is one byte and a zero byte
// cannot be passed this way.
Bytes raw(std::string_view s = "") { return Bytes(s.begin(), s.end()); }

// Every command with arguments it accepts; raw-body ones with their headers.
struct Valid {
  std::string name;
  // Holds either a JSON value with named arguments or raw bytes; with raw bytes the named values
  // travel in the headers.
  Body body;
  Headers headers;
  bool sync;
};

// The values need only survive argument reading, because most slots are empty in this fixture:
// "/a" need not exist and "00" is enough for a hash. app_close and notify do run with what is
// given here.
std::vector<Valid> every_command() {
  // A channel argument is an object of this form; a bare number in its place is refused, as the
  // udp_open case with onRx 7 shows further down.
  const json ch = {{"__channel", 1}};
  return {
      {"engine_start", json::object(), {}, false},
      {"engine_request", json{{"method", "info"}, {"params", json::object()}}, {}, false},
      {"app_close", json{{"quit", false}}, {}, true},
      {"notify", json{{"title", "t"}, {"body", "b"}}, {}, true},
      {"pick_files", json::object(), {}, false},
      {"pick_image", json::object(), {}, false},
      {"save_path", json{{"name", "a.txt"}}, {}, false},
      {"save_bytes", raw("x"), {{"x-name", "a.txt"}}, false},
      {"preview_save_copy", json{{"path", "/a"}, {"name", "b"}}, {}, false},
      {"rec_open", json{{"name", "r.webm"}}, {}, false},
      {"rec_append", raw("x"), {{"x-path", "/r.webm"}}, true},
      {"rec_close", json{{"path", "/r.webm"}}, {}, true},
      {"cache_path", json{{"name", "c"}}, {}, true},
      {"write_cache", raw("x"), {{"x-name", "c"}}, true},
      {"open_file", json{{"path", "/a"}}, {}, true},
      {"preview_stage", json{{"path", "/a"}, {"hash", "00"}}, {}, true},
      {"preview_text", json{{"path", "/a"}}, {}, true},
      {"pdf_pages", json{{"path", "/a"}}, {}, true},
      {"recovery_show", json{{"lang", "en"}}, {}, false},
      {"recovery_hide", json::object(), {}, true},
      {"recovery_restore", json{{"words", "w"}, {"name", "n"}}, {}, false},
      {"qr_svg", json{{"text", "A"}}, {}, true},
      {"qr_matrix", json{{"text", "A"}}, {}, true},
      {"qr_scan", raw("\x01"), {{"x-width", "1"}, {"x-height", "1"}}, true},
      {"account_remove", json::object(), {}, false},
      {"autostart_get", json::object(), {}, true},
      {"autostart_set", json{{"on", true}}, {}, true},
      {"sysaudio_start", json{{"onPcm", ch}}, {}, false},
      {"sysaudio_stop", json::object(), {}, true},
      {"udp_open", json{{"port", 5000}, {"hello", true}, {"onRx", ch}}, {}, true},
      {"udp_send", raw("x"), {{"x-id", "1"}}, true},
      {"udp_close", json{{"id", 1}}, {}, true},
  };
}

// Arguments are read before the slot is looked at, so a NOT_BUILT answer also proves that the
// arguments in the row were accepted.
TEST_F(CommandsTest, EveryCommandIsRecognisedAndAnsweredOnce) {
  const auto all = every_command();
  // The shell's registry is held to the same count below, so a command added there needs a row
  // here too.
  ASSERT_EQ(all.size(), 32u);
  for (const Valid& v : all) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(is_command(v.name));
    Answers a;
    // The return value says that the name was taken, not that the command succeeded; that is in
    // the answer.
    ASSERT_TRUE(call(v.name, v.body, v.headers, &a));
    // Unbuilt commands answer at once; the built ones are synchronous.
    ASSERT_EQ(a.count(), 1u);
    const Answer got = a.first();
    if (v.name == "app_close" || v.name == "notify") {
      EXPECT_EQ(got.kind, Answer::Kind::Ok);
      EXPECT_TRUE(got.value.is_null());
    } else {
      // The part comes from the registry entry, so moving a command to another part needs no
      // change here.
      const CommandEntry* e = shell_commands().find(v.name);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(err_text(got), "NOT_BUILT: " + std::string(e->part) + "/" + v.name);
    }
  }
}

// Both slots check their own thread from inside, while the counts outside check that each resolver
// was used once.
TEST_F(CommandsTest, SlotsRunOnTheirThreadAndAnswerOnce) {
  // An asynchronous slot answers from the shell's runtime after the handler returned.
  the_app().commands.engine_start = [](AppPtr) -> AsyncResult {
    EXPECT_TRUE(runtime::on_runtime_thread());
    co_return json("info");
  };
  // Taken here and captured by value, so the slot compares its thread with the one that makes the
  // call.
  const auto main_thread = std::this_thread::get_id();
  the_app().commands.cache_path = [main_thread](const AppPtr&, std::string name) -> CommandResult {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    return "/cache/" + name;
  };
  Answers async_answers;
  ASSERT_TRUE(call("engine_start", json::object(), {}, &async_answers));
  // The answer may still be on its way when call() returns, so it is fetched with first() before
  // any count is checked.
  EXPECT_EQ(async_answers.first().value, "info");

  Answers sync_answers;
  ASSERT_TRUE(call("cache_path", json{{"name", "x"}}, {}, &sync_answers));
  // No waiting is needed here: a synchronous slot has resolved by the time call() returns.
  ASSERT_EQ(sync_answers.count(), 1u);
  EXPECT_EQ(sync_answers.first().value, "/cache/x");

  // A second answer from the runtime would come late and show up only as a higher count, so it
  // gets a moment to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(async_answers.count(), 1u);
  EXPECT_EQ(sync_answers.count(), 1u);
}

TEST_F(CommandsTest, AThrowingCommandIsAnsweredWithItsTextAndTheShellGoesOn) {
  the_app().commands.qr_svg = [](const AppPtr&, std::string) -> CommandResult {
    throw std::runtime_error("encoder broke");
  };
  the_app().commands.pick_files = [](AppPtr) -> AsyncResult {
    throw std::runtime_error("dialog broke");
    // Not reached, but its presence makes the lambda a coroutine. The throw then happens inside
    // the coroutine and travels through its result, unlike the qr_svg slot, which throws straight
    // out of the call.
    co_return nullptr;
  };
  EXPECT_EQ(err_text(answer_of("qr_svg", json{{"text", "A"}})), "encoder broke");
  EXPECT_EQ(err_text(answer_of("pick_files")), "dialog broke");
  // A normal command after both failures shows that the dispatcher still answers.
  EXPECT_EQ(answer_of("notify", json{{"title", "t"}, {"body", "b"}}).kind, Answer::Kind::Ok);
}

TEST(CommandRegistry, FindsNamesOfEveryLengthAndNothingElse) {
  CommandRegistry r;
  // Does nothing, as find() and add() do not run it; add() just insists that a reader is there.
  auto reader = [](dispatch::Call&) {};
  std::vector<std::string> names;
  // Each name repeats one letter, 'a' + n % 26: "b", "cc", up to 25 times 'z', then 26 times 'a'
  // and 27 times 'b'. Lengths 1 and 27 share a letter, so length has to tell them apart, while
  // neighbouring lengths differ in letter, so adding or dropping a byte cannot produce another
  // registered name.
  for (std::size_t n = 1; n <= 32; ++n) names.push_back(std::string(n, 'a' + (n % 26)));
  for (const auto& name : names) ASSERT_TRUE(r.add({name, reader, "test"}));
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const CommandEntry* e = r.find(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, name);
    // One byte more or less, or a different last letter, is another name.
    EXPECT_EQ(r.find(name + name.back()), nullptr);
    // For the one-letter name this asks for the empty name, which must not be found either.
    EXPECT_EQ(r.find(std::string_view(name).substr(0, name.size() - 1)), nullptr);
    // No registered name contains a dot, so this has the right length and differs in the last byte
    // alone.
    EXPECT_EQ(r.find(name.substr(0, name.size() - 1) + '.'), nullptr);
  }
  EXPECT_EQ(r.entries().size(), 32u);
  // names[4] is "fffff". The different part does not make it a new entry.
  EXPECT_FALSE(r.add({names[4], reader, "again"}));  // a name is registered once
  // An entry without a name or without a reader is refused when it is added, so neither can turn
  // up in a later lookup.
  EXPECT_FALSE(r.add({"", reader, "test"}));
  EXPECT_FALSE(r.add({"no_reader", nullptr, "test"}));
  EXPECT_EQ(r.find(""), nullptr);
}

// The shell's registry, the access check and the front-end's sentences all follow
// the one table.
TEST(CommandRegistry, AccessCheckAndFrontEndFollowTheTable) {
  const auto& entries = shell_commands().entries();
  ASSERT_EQ(entries.size(), 32u);
  const auto app = config::app_commands();
  // With equal sizes and unique names in the registry, finding each entry in the list below makes
  // the two sets equal, so the access list cannot hold a name the shell lacks.
  EXPECT_EQ(app.size(), entries.size());
  // Read from the source tree at run time, so a changed sentence is seen without rebuilding the
  // test.
  std::ifstream in(std::string(WXR_SOURCE_DIR) + "/frontend/js/errors.js");
  std::stringstream errors_js;
  errors_js << in.rdbuf();
  // A file that cannot be opened leaves the stream empty; stopping here gives one clear failure
  // instead of one for each command.
  ASSERT_FALSE(errors_js.str().empty());
  // A sentence is searched for as two spaces, the part, a colon, a space and a double quote, so
  // tabs or single quotes in errors.js would fail this loop.
  for (const CommandEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(std::find(app.begin(), app.end(), e.name), app.end());
    EXPECT_TRUE(config::check_access(e.name, {"main", "main", true}).has_value());
    // Every part has its sentence for a build without it.
    EXPECT_NE(errors_js.str().find("  " + std::string(e.part) + ": \""), std::string::npos)
        << "errors.js has no NOT_BUILT sentence for part " << e.part;
  }
}

TEST_F(CommandsTest, NearMissesAreLeftUnanswered) {
  for (const char* name : {"engine_Start", "engine_start ", "aaaaaaaaaaaaaaa", "qr_sv", "",
                           "Notify", "preview_save_copyX"}) {
    SCOPED_TRACE(name);
    Answers a;
    // False with an untouched resolver means the name is not a command. A known command that fails
    // returns true and resolves with an error.
    EXPECT_FALSE(call(name, json::object(), {}, &a));
    EXPECT_EQ(a.count(), 0u);
    EXPECT_FALSE(is_command(name));
  }
  // A name with a NUL inside is no command either.
  EXPECT_FALSE(is_command(std::string_view("qr_svg\0", 7)));
}

TEST_F(CommandsTest, ArgumentErrorsNameCommandAndKeyInTableOrder) {
  struct Case {
    const char* name;
    json args;
    // The argument the error must name: the first bad one in table order, so notify without any
    // arguments reports title and not body.
    const char* key;
  };
  const json ch = {{"__channel", 1}};
  const Case cases[] = {
      {"notify", json::object(), "title"},
      {"notify", json{{"title", 1}, {"body", "b"}}, "title"},
      {"notify", json{{"title", "t"}}, "body"},
      {"notify", json::array(), "title"},
      {"app_close", json{{"quit", "yes"}}, "quit"},
      {"engine_request", json{{"params", 1}}, "method"},
      {"engine_request", json{{"method", "info"}}, "params"},
      {"preview_stage", json{{"path", "/a"}}, "hash"},
      {"udp_open", json{{"port", 70000}, {"hello", true}, {"onRx", ch}}, "port"},
      {"udp_open", json{{"port", 5000.0}, {"hello", true}, {"onRx", ch}}, "port"},
      {"udp_open", json{{"port", -1}, {"hello", true}, {"onRx", ch}}, "port"},
      {"udp_open", json{{"port", 1}, {"hello", true}, {"onRx", 7}}, "onRx"},
      {"udp_close", json{{"id", 4294967296}}, "id"},
      {"sysaudio_start", json::object(), "onPcm"},
      {"save_path", json::object(), "name"},
  };
  // A number must be an integer in the range of its type: 70000 is above the 16-bit limit of
  // 65535, 4294967296 is 2^32 and one too many for 32 bits, and 5000.0 is refused because JSON
  // keeps it as a float. An array has no named values, so it reads like a missing title.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    const std::string e = err_text(answer_of(c.name, c.args));
    // rfind from position 0 tests for a prefix. With an empty detail argument_error gives the
    // command and key part, so the wording after it may change freely.
    EXPECT_EQ(e.rfind(argument_error(c.name, c.key, ""), 0), 0u) << e;
  }
  // A raw body carries no named arguments.
  EXPECT_EQ(err_text(answer_of("notify", raw("x"))).rfind(argument_error("notify", "title", ""), 0),
            0u);
}

TEST_F(CommandsTest, SavePathWithoutNameShowsNoDialog) {
  the_app().commands.save_path = [](AppPtr app, std::string name) -> AsyncResult {
    auto p = app->platform.save_path(name);
    // A dismissed dialog gives no path and becomes null, which is a success and not an error.
    co_return p ? json(p->string()) : json(nullptr);
  };
  // The missing name stops the call while arguments are read, so the slot body and its dialog are
  // not reached.
  EXPECT_NE(answer_of("save_path").kind, Answer::Kind::Ok);
  EXPECT_EQ(platform.dialogs_shown(), 0u);
  platform.saved = "/home/u/a.txt";
  EXPECT_EQ(answer_of("save_path", json{{"name", "a.txt"}}).value, "/home/u/a.txt");
  EXPECT_EQ(platform.dialogs_shown(), 1u);
}

TEST_F(CommandsTest, RawBodyHeaders) {
  // Echo what reached the slots.
  the_app().commands.write_cache = [](const AppPtr&, std::string name,
                                      Bytes body) -> CommandResult {
    return json{name, body.size()};
  };
  the_app().commands.udp_send = [](const AppPtr&, std::uint32_t id, Bytes) -> CommandResult {
    return id;
  };
  the_app().commands.qr_scan = [](const AppPtr&, std::uint64_t w, std::uint64_t h,
                                  Bytes) -> CommandResult {
    return json{w, h};
  };
  struct Case {
    const char* name;
    Body body;
    Headers headers;
    json ok;            // the expected result, or
    const char* error;  // the expected error
  };
  // Fills the result column in rows that expect an error. In qr_scan rows without error text it is
  // the expected result itself: a bad size or a JSON body answers Ok with null.
  const json null;
  // The name is checked before the body, so a bad name with a JSON body reports BAD_NAME. An empty
  // header is a valid empty name but a missing one is not, and a tab passes where \x01 and \x7F
  // fail. Header names match in either case and values are percent-decoded, so "a%20b%C3%A9"
  // arrives as "a b" followed by one two-byte letter.
  const Case cases[] = {
      {"write_cache", json::object(), {{"x-name", "a\x7F"}}, null, "BAD_NAME: name"},
      {"write_cache", json::object(), {{"x-name", "a\x80"}}, null, "BAD_NAME: name"},
      {"write_cache", raw("xy"), {{"x-name", "\x01"}}, null, "BAD_NAME: name"},
      {"write_cache", json::object(), {}, null, "BAD_NAME: name"},
      {"write_cache", raw("xy"), {{"x-name", "\t"}}, json{"\t", 2}, nullptr},
      {"write_cache", raw(), {{"x-name", ""}}, json{"", 0}, nullptr},
      {"write_cache", raw("xy"), {{"X-Name", "a%20b%C3%A9"}}, json{"a b\xC3\xA9", 2}, nullptr},
      {"write_cache", json::object(), {{"x-name", "a"}}, null, "raw body expected"},
      {"save_bytes", json::object(), {}, null, "BAD_NAME: name"},
      {"save_bytes", json::object(), {{"x-name", "a"}}, null, "raw body expected"},
      {"rec_append", json::object(), {{"x-path", "/r"}}, null, "raw body expected"},
      {"rec_append", raw("x"), {{"x-path", "\x7F"}}, null, "path"},
      {"udp_send", raw("x"), {{"x-id", "+7"}}, 7, nullptr},
      {"udp_send", raw("x"), {{"x-id", "4294967295"}}, 4294967295u, nullptr},
      {"udp_send", raw("x"), {{"x-id", "-7"}}, null, "id"},
      {"udp_send", raw("x"), {{"x-id", "7a"}}, null, "id"},
      {"udp_send", raw("x"), {{"x-id", ""}}, null, "id"},
      {"udp_send", raw("x"), {{"x-id", "+"}}, null, "id"},
      {"udp_send", raw("x"), {{"x-id", "4294967296"}}, null, "id"},
      {"udp_send", json::object(), {{"x-id", "1"}}, null, "raw body expected"},
      {"qr_scan", json::object(), {{"x-width", "1"}, {"x-height", "1"}}, null, nullptr},
      {"qr_scan", raw("x"), {{"x-width", "+640"}, {"x-height", "480"}}, json{640, 480}, nullptr},
      {"qr_scan", raw("x"), {{"x-width", "640px"}, {"x-height", "480"}}, null, nullptr},
      {"qr_scan",
       raw("x"),
       {{"x-width", "18446744073709551616"}, {"x-height", "1"}},
       null,
       nullptr},
      {"qr_scan", raw("x"), {{"x-height", "1"}}, null, nullptr},
  };
  // Numeric headers take an optional plus and then digits to the end: "+7" is 7, while "7a", "+"
  // and "" fail. The limits are exact: 4294967295 fits a 32-bit id and one more does not, and
  // 18446744073709551616 is 2^64, one past the largest width.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.headers.empty() ? "" : c.headers[0].second));
    const Answer a = answer_of(c.name, c.body, c.headers);
    // A null error pointer marks a row that must succeed, even when the expected value is null.
    if (c.error) {
      EXPECT_EQ(err_text(a), c.error);
    } else {
      EXPECT_EQ(a.kind, Answer::Kind::Ok);
      EXPECT_EQ(a.value, c.ok);
    }
  }
}

TEST_F(CommandsTest, PreviewTextAnswersRawBytes) {
  the_app().commands.preview_text = [](const AppPtr&,
                                       std::string) -> std::expected<Bytes, std::string> {
    // Zero and 255 would not survive as JSON text, since 255 is not valid UTF-8; they must come
    // back as bytes, unchanged.
    return Bytes{0, 255, 10};
  };
  const Answer a = answer_of("preview_text", json{{"path", "/a"}});
  EXPECT_EQ(a.kind, Answer::Kind::OkBytes);
  EXPECT_EQ(a.bytes, (Bytes{0, 255, 10}));
}

TEST(UrlencodingDecode, Table) {
  // Escapes become bytes first and the whole is then repaired as UTF-8, so %C3%A9 gives one letter
  // and a lone %FF gives U+FFFD. A percent sign without a readable number after it stays and
  // reading goes on at the next character: "%%41" gives "%A". A plus is accepted as a sign inside
  // an escape, so "%+A" is 10, a newline; elsewhere it stays a plus and does not become a space.
  const std::pair<std::string, std::string> cases[] = {
      {"%41%42c", "ABc"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz", "%zz"},
      {"a+b", "a+b"},
      {"%+A", "\n"},
      {"%-A", "%-A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%", "%"},
      {"%%41", "%A"},
      {"100%", "100%"},
      {"%e2%82", "\xEF\xBF\xBD"},  // one truncated sequence, one replacement
      {"%C3%28", "\xEF\xBF\xBD("},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(urlencoding_decode(in), out) << in;
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(utf8_lossy_text("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // ED may not be followed by A0, so no two of these bytes form a valid beginning and each gets
  // its own replacement. The cut-off E2 82 in the table above is a valid beginning and gets just
  // one.
  EXPECT_EQ(utf8_lossy_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy_text("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  // Four separate replacements of three bytes each.
  EXPECT_EQ(utf8_lossy_text("\xF4\x90\x80\x80").size(), 12u);  // above U+10FFFF
  EXPECT_FALSE(is_utf8_text("\x80"));
  EXPECT_TRUE(is_utf8_text("plain \xC3\xA9"));
}

}  // namespace
}  // namespace wxr::desktop
