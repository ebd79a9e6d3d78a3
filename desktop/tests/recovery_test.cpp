#include "desktop/recovery.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/tests/fixture.h"

extern char** environ;

namespace wxr::desktop {
namespace {

using nlohmann::json;
using testing::err_text;

class RecoveryTest : public testing::ShellTest {
 protected:
  Answer show(OsAuthFn auth, std::string lang = "en") {
    auto task =
        show_recovery(recovery_parts(shared_app()), "main", std::move(lang), std::move(auth));
    return run(std::move(task));
  }
  Answer run(AsyncResult task) {
    auto r = the_app().rt().block_on(std::move(task));
    if (!r) return {Answer::Kind::Err, "runtime stopped", {}};
    if (!*r) return {Answer::Kind::Err, r->error(), {}};
    return {Answer::Kind::Ok, **r, {}};
  }
  std::vector<std::string> methods() {
    std::lock_guard lk(record->m);
    std::vector<std::string> out;
    for (const auto& r : record->requests) out.push_back(r.method + " " + r.params);
    return out;
  }
  static OsAuthFn granting(std::vector<std::string>* reasons = nullptr) {
    return [reasons](std::string_view r) -> std::expected<void, std::string> {
      if (reasons) reasons->emplace_back(r);
      return {};
    };
  }
};

TEST(Recovery, ReasonAndWordShaping) {
  for (const char* id : {"id", "id-ID", "idx"}) {
    EXPECT_EQ(recovery_reason(id), "menampilkan Kunci Pemulihan Wexmor") << id;
  }
  for (const char* en : {"ID", " id", "i", "", "en"}) {
    EXPECT_EQ(recovery_reason(en), "show your Wexmor Recovery Key") << en;
  }
  EXPECT_EQ(normalise_words("  alpha\tbeta\n\ngamma "), "alpha beta gamma");
  EXPECT_EQ(normalise_words(" \t\n"), "");
  EXPECT_EQ(trim_blank("  Ana Maria \t"), "Ana Maria");
  EXPECT_EQ(trim_blank("   "), "");
}

TEST_F(RecoveryTest, ShowNeedsAnEngineFirstAndAuthenticationSecond) {
  bool asked = false;
  const OsAuthFn spy = [&](std::string_view) -> std::expected<void, std::string> {
    asked = true;
    return {};
  };
  EXPECT_EQ(err_text(show(spy)), "ENGINE_NOT_STARTED: engine not started");
  EXPECT_FALSE(asked);

  // Without a prompt confirmation is unavailable.
  start_engine();
  auto none = std::make_shared<OsAuth>(OsAuth::Options{});
  EXPECT_EQ(err_text(show([none](std::string_view r) { return (*none)(r); })), "AUTH_UNAVAILABLE");
  // The shell's own table asks the platform's password dialog with the reason; a
  // cancelled dialog is refused before PAM is reached.
  for (const char* lang : {"en", "id"}) {
    EXPECT_EQ(err_text(answer_of("recovery_show", json{{"lang", lang}})), "AUTH_FAILED");
  }
  const std::vector<std::pair<std::string, std::string>> prompts = {
      {"Wexmor", password_prompt(process_user(), "show your Wexmor Recovery Key")},
      {"Wexmor", password_prompt(process_user(), "menampilkan Kunci Pemulihan Wexmor")}};
  EXPECT_EQ(platform.password_prompts, prompts);
  EXPECT_TRUE(methods().empty());
  EXPECT_FALSE(platform.protected_);
}

TEST_F(RecoveryTest, ShowAnswersOnlyQrAndWords) {
  auto engine = start_engine();
  json next = {{"key", "k"}, {"words", {"a", "b"}}, {"lang", "en"}, {"qr", "WX1:abc"}};
  engine->answer = [&](std::string_view,
                       std::string_view) -> std::expected<std::string, std::string> {
    return next.dump();
  };
  std::vector<std::string> reasons;
  const Answer a = show(granting(&reasons), "id-ID");
  ASSERT_EQ(a.kind, Answer::Kind::Ok) << a.value;
  EXPECT_EQ(a.value.dump(), R"({"qr":"WX1:abc","words":["a","b"]})");
  EXPECT_EQ(reasons, std::vector<std::string>{"menampilkan Kunci Pemulihan Wexmor"});
  EXPECT_EQ(methods(), std::vector<std::string>{R"(recoveryKey {"lang":"id-ID"})"});
  EXPECT_TRUE(platform.protected_);
  {
    std::lock_guard lk(record->m);
    EXPECT_FALSE(record->requests[0].on_runtime);
  }

  next = json::array({1, 2});
  EXPECT_EQ(show(granting()).value.dump(), R"({"qr":null,"words":null})");

  engine->answer = [](std::string_view,
                      std::string_view) -> std::expected<std::string, std::string> {
    return std::string("not json");
  };
  platform.protected_ = false;
  EXPECT_NE(err_text(show(granting())).find("parse error"), std::string::npos);
  EXPECT_TRUE(platform.protected_);  // protection stays on after a late failure

  EXPECT_EQ(answer_of("recovery_hide").value, nullptr);
  EXPECT_FALSE(platform.protected_);
}

TEST(Recovery, ThePromptNamesWhosePasswordItWants) {
  const std::string en(recovery_reason("en")), id(recovery_reason("id"));
  EXPECT_EQ(password_prompt("alice", en),
            "Type the login password of alice to show your Wexmor Recovery Key.");
  EXPECT_EQ(password_prompt("", en), "Type your login password to show your Wexmor Recovery Key.");
  EXPECT_EQ(password_prompt("alice", id),
            "Ketik kata sandi login alice untuk menampilkan Kunci Pemulihan Wexmor.");
  EXPECT_EQ(password_prompt("", id),
            "Ketik kata sandi login Anda untuk menampilkan Kunci Pemulihan Wexmor.");
}

TEST_F(RecoveryTest, TheRunThatMadeTheAccountShowsItsKeyOnceWithoutThePassword) {
  auto engine = start_engine();
  bool fail = true;
  engine->answer = [&](std::string_view,
                       std::string_view) -> std::expected<std::string, std::string> {
    if (fail) return std::unexpected(std::string("NO_ROOT: no"));
    return std::string(R"({"qr":"q","words":["w"]})");
  };
  int asked = 0;
  const OsAuthFn refusing = [&](std::string_view) -> std::expected<void, std::string> {
    ++asked;
    return std::unexpected(std::string("AUTH_FAILED"));
  };
  // Not this run's own account: the check stays.
  EXPECT_EQ(err_text(show(refusing)), "AUTH_FAILED");
  EXPECT_EQ(asked, 1);

  the_app().fresh_account = FreshKey::kOffered;
  // Words the engine does not give were not shown: the offer stands.
  EXPECT_EQ(err_text(show(refusing)), "NO_ROOT: no");
  EXPECT_EQ(the_app().fresh_account.load(), FreshKey::kOffered);
  fail = false;
  EXPECT_EQ(show(refusing).value.dump(), R"({"qr":"q","words":["w"]})");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(platform.protected_);
  EXPECT_EQ(the_app().fresh_account.load(), FreshKey::kNo);
  // Every later showing asks again.
  EXPECT_EQ(err_text(show(refusing)), "AUTH_FAILED");
  EXPECT_EQ(asked, 2);

  // A restore ends the offer, also when it fails, and also while a showing runs.
  the_app().fresh_account = FreshKey::kOffered;
  fail = true;
  (void)run(restore_recovery(recovery_parts(shared_app()), "a b", "n"));
  EXPECT_EQ(the_app().fresh_account.load(), FreshKey::kNo);
  EXPECT_EQ(err_text(show(refusing)), "AUTH_FAILED");
  the_app().fresh_account = FreshKey::kOffered;
  engine->answer = [&](std::string_view,
                       std::string_view) -> std::expected<std::string, std::string> {
    the_app().fresh_account = FreshKey::kNo;  // a restore while the words are fetched
    return std::unexpected(std::string("NO_ROOT: no"));
  };
  EXPECT_EQ(err_text(show(refusing)), "NO_ROOT: no");
  EXPECT_EQ(the_app().fresh_account.load(), FreshKey::kNo);
}

TEST_F(RecoveryTest, ShowStopsAtAFailedConfirmation) {
  start_engine();
  const OsAuthFn refusing = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("AUTH_FAILED"));
  };
  EXPECT_EQ(err_text(show(refusing)), "AUTH_FAILED");
  const OsAuthFn crashing = [](std::string_view) -> std::expected<void, std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(err_text(show(crashing)), "ENGINE_PANICKED: engine thread panicked");
  EXPECT_TRUE(methods().empty());
  EXPECT_FALSE(platform.protected_);
}

TEST_F(RecoveryTest, Restore) {
  EXPECT_EQ(err_text(answer_of("recovery_restore", json{{"words", "a"}, {"name", "n"}})),
            "ENGINE_NOT_STARTED: engine not started");
  auto engine = start_engine();
  std::string failing;
  engine->answer = [&](std::string_view m,
                       std::string_view) -> std::expected<std::string, std::string> {
    if (m == failing) return std::unexpected("BAD_KEY: " + std::string(m));
    return std::string("{}");
  };
  const json args = {{"words", "  alpha\tbeta\n\ngamma "}, {"name", "  Ana  "}};
  EXPECT_EQ(answer_of("recovery_restore", args).value, nullptr);
  EXPECT_EQ(methods(), (std::vector<std::string>{R"(restore {"key":"alpha beta gamma"})",
                                                 R"(setName {"name":"Ana"})"}));
  failing = "restore";
  EXPECT_EQ(err_text(answer_of("recovery_restore", args)), "BAD_KEY: restore");
  EXPECT_EQ(methods().size(), 3u);  // no "setName" after a failed restore
  failing = "setName";
  EXPECT_EQ(err_text(answer_of("recovery_restore", args)), "BAD_KEY: setName");
  EXPECT_EQ(methods().size(), 5u);
}

// A QR code drawn black on white into a grey picture, `scale` pixels a module.
void draw(Bytes& pic, std::uint32_t width, const QrCode& code, std::uint32_t left,
          std::uint32_t top, std::uint32_t scale) {
  for (std::uint32_t y = 0; y < code.width * scale; ++y) {
    for (std::uint32_t x = 0; x < code.width * scale; ++x) {
      if (code.modules[(y / scale) * code.width + x / scale]) {
        pic[std::size_t{top + y} * width + left + x] = 0;
      }
    }
  }
}

TEST(Qr, EncodeSizesAndLimits) {
  const auto a = qr_encode("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 21u);
  EXPECT_EQ(qr_matrix_text(*a).size(), 441u);
  const std::string svg = qr_svg_text(*a);
  for (const char* part :
       {"width=\"116\"", "height=\"116\"", "viewBox=\"0 0 116 116\"",
        "shape-rendering=\"crispEdges\"", "fill=\"#FFFFFF\"", "fill=\"#0F1419\""}) {
    EXPECT_NE(svg.find(part), std::string::npos) << part;
  }
  // The top-left finder's corner module sits inside the quiet zone of 4 modules.
  EXPECT_NE(svg.find("M16 16h4v4h-4z"), std::string::npos);

  const auto most = qr_encode(std::string(2331, 'q'));
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->width, 177u);
  EXPECT_EQ(qr_encode(std::string(2332, 'q')).error(), "data too long");
  EXPECT_EQ(qr_encode(std::string(3000, 'q')).error(), "data too long");
  EXPECT_TRUE(qr_encode(std::string("a\0b", 3)));
}

TEST_F(RecoveryTest, QrCommandsAnswerTheirForms) {
  const Answer m = answer_of("qr_matrix", json{{"text", "A"}});
  ASSERT_EQ(m.kind, Answer::Kind::Ok);
  EXPECT_EQ(m.value[0], 21);
  EXPECT_EQ(m.value[1].get<std::string>().size(), 441u);
  EXPECT_EQ(err_text(answer_of("qr_svg", json{{"text", std::string(3000, 'z')}})), "data too long");
}

TEST(Qr, ScanReadsWhatWasDrawn) {
  const auto code = qr_encode("wexmor recovery 0123");
  ASSERT_TRUE(code);
  Bytes pic(640 * 480, 255);
  draw(pic, 640, *code, 100, 80, 6);
  EXPECT_EQ(qr_scan_grey(640, 480, pic), "wexmor recovery 0123");

  // Sizes that do not match the body, without reading it.
  EXPECT_EQ(qr_scan_grey(640, 480, ByteView(pic).first(307'199)), std::nullopt);
  EXPECT_EQ(qr_scan_grey(0, 480, {}), std::nullopt);
  EXPECT_EQ(qr_scan_grey(UINT64_MAX, 2, ByteView(pic).first(2)), std::nullopt);
  EXPECT_EQ(qr_scan_grey(1ULL << 32, 1ULL << 32, {}), std::nullopt);

  // Two codes: one of them, the first the decoder reports.
  const auto other = qr_encode("second");
  Bytes two(640 * 480, 255);
  draw(two, 640, *code, 20, 80, 6);
  draw(two, 640, *other, 400, 80, 6);
  const auto got = qr_scan_grey(640, 480, two);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == "wexmor recovery 0123" || *got == "second") << *got;

  EXPECT_EQ(qr_scan_grey(640, 480, Bytes(640 * 480, 255)), std::nullopt);
}

// An EAN-13 bar code of 4006381333931, 3 pixels a module.
Bytes ean13_picture() {
  static const char* L[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                            "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* G[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                            "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* parity[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                 "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
  const std::string digits = "4006381333931";
  std::string bits = "101";
  for (int i = 1; i <= 6; ++i) {
    const int d = digits[i] - '0';
    bits += parity[digits[0] - '0'][i - 1] == 'L' ? L[d] : G[d];
  }
  bits += "01010";
  for (int i = 7; i <= 12; ++i) {
    std::string r = L[digits[i] - '0'];
    for (char& c : r) c = c == '0' ? '1' : '0';
    bits += r;
  }
  bits += "101";
  Bytes pic(640 * 480, 255);
  for (std::size_t y = 100; y < 380; ++y) {
    for (std::size_t m = 0; m < bits.size(); ++m) {
      if (bits[m] != '1') continue;
      for (std::size_t k = 0; k < 3; ++k) pic[y * 640 + 100 + m * 3 + k] = 0;
    }
  }
  return pic;
}

TEST(Qr, ScanIgnoresOtherBarCodes) {
  EXPECT_EQ(qr_scan_grey(640, 480, ean13_picture()), std::nullopt);
}

TEST_F(RecoveryTest, ScanCommandReadsHeadersUnDecoded) {
  const auto code = qr_encode("hello");
  Bytes pic(640 * 480, 255);
  draw(pic, 640, *code, 200, 100, 8);
  EXPECT_EQ(answer_of("qr_scan", pic, {{"x-width", "+640"}, {"x-height", "480"}}).value, "hello");
  for (const char* w : {"0", "-640", "640px", "18446744073709551616", "%36%34%30"}) {
    EXPECT_EQ(answer_of("qr_scan", pic, {{"x-width", w}, {"x-height", "480"}}).value, nullptr) << w;
  }
  EXPECT_EQ(answer_of("qr_scan", pic, {{"x-height", "480"}}).value, nullptr);
}

TEST(OsAuthService, OursOnlyWhenItsFileIsThere) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* want;
  } cases[] = {
      {"no file", [](const fs::path&) {}, "login"},
      {"the file",
       [](const fs::path& d) { testing::write_file(d / "wexmor", "@include common-auth\n"); },
       "wexmor"},
      {"another service only",
       [](const fs::path& d) { testing::write_file(d / "wexmor.conf", ""); }, "login"},
      {"a folder of that name", [](const fs::path& d) { fs::create_directories(d / "wexmor"); },
       "login"},
      {"a link to a file",
       [](const fs::path& d) {
         testing::write_file(d / "real", "");
         fs::create_symlink(d / "real", d / "wexmor");
       },
       "wexmor"},
      {"a dangling link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "wexmor"); },
       "login"},
  };
  for (const auto& c : cases) {
    const fs::path dir = tmp.path / c.name;
    fs::create_directories(dir);
    c.make(dir);
    EXPECT_EQ(default_pam_service(dir), c.want) << c.name;
  }
  EXPECT_EQ(default_pam_service(tmp.path / "missing"), "login");
}

// ---------------------------------------------------------------------------------
// PAM through libpam-wrapper: the test runs itself again with the wrapper preloaded
// and a test service whose only account is made up here.

constexpr const char* kWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
constexpr const char* kMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

OsAuth::Options test_auth(std::string typed, int* sleeps) {
  OsAuth::Options o;
  o.service = "wexmor-test";
  o.user = "tester";
  o.prompt = [typed](std::string_view) { return std::optional<std::string>(typed); };
  o.sleeper = [sleeps](std::chrono::milliseconds d) {
    if (d == std::chrono::seconds(30)) ++*sleeps;
  };
  return o;
}

TEST_F(RecoveryTest, PamWrapperChecksThePassword) {
  if (!std::getenv("WXR_PAM_CHILD")) {
    if (!std::filesystem::exists(kWrapper) || !std::filesystem::exists(kMatrix)) {
      GTEST_SKIP() << "libpam-wrapper is not installed";
    }
    const auto dir = tmp.path / "pam";
    testing::write_file(dir / "passdb", "tester:right-horse:wexmor-test\n");
    const std::string line = std::string(kMatrix) + " passdb=" + (dir / "passdb").string() + "\n";
    for (const char* service : {"wexmor-test", "other"}) {
      testing::write_file(dir / "services" / service,
                          "auth required " + line + "account required " + line);
    }
    std::vector<std::string> env;
    // The child's sanitizer settings replace the parent's: with two entries of one
    // name, the first would win.
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env.emplace_back(*e);
    }
    env.push_back(std::string("LD_PRELOAD=") + kWrapper);
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + (dir / "services").string());
    env.push_back("WXR_PAM_CHILD=1");
    // The wrapper opens libpam with RTLD_DEEPBIND unless told not to, which the
    // sanitizers refuse.
    env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RecoveryTest.PamWrapperChecksThePassword";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the wrapped run failed";
    return;
  }
  EXPECT_TRUE(pam_check("wexmor-test", "tester", "right-horse").has_value());
  EXPECT_EQ(pam_check("wexmor-test", "tester", "wrong").error(), "AUTH_FAILED");
  EXPECT_EQ(pam_check("wexmor-test", "nobody-here", "right-horse").error(), "AUTH_FAILED");

  // Through the recovery screen: the right password shows the words.
  auto engine = start_engine();
  engine->answer = [](std::string_view,
                      std::string_view) -> std::expected<std::string, std::string> {
    return std::string(R"({"qr":"q","words":["w"]})");
  };
  int sleeps = 0;
  auto right = std::make_shared<OsAuth>(test_auth("right-horse", &sleeps));
  const Answer shown = show([right](std::string_view r) { return (*right)(r); });
  EXPECT_EQ(shown.value.dump(), R"({"qr":"q","words":["w"]})");
  EXPECT_TRUE(platform.protected_);

  // Wrong ones: refused; from the fourth try on each waits 30 s first.
  platform.protected_ = false;
  auto wrong = std::make_shared<OsAuth>(test_auth("wrong", &sleeps));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(err_text(show([wrong](std::string_view r) { return (*wrong)(r); })), "AUTH_FAILED");
  }
  EXPECT_EQ(sleeps, 1);
  EXPECT_FALSE(platform.protected_);
  EXPECT_EQ(methods().size(), 1u);

  // The platform's password dialog answers for the shell's own confirmation.
  OsAuth::Options o = test_auth("", &sleeps);
  const auto confirm = password_auth(o)(platform);
  for (const auto& [typed, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"right-horse", ""}, {"wrong", "AUTH_FAILED"}, {std::nullopt, "AUTH_FAILED"}}) {
    platform.password = typed;
    const Answer a = show(confirm);
    EXPECT_EQ(a.kind == Answer::Kind::Err ? err_text(a) : "", want) << typed.value_or("(none)");
  }
  EXPECT_EQ(platform.password_prompts.size(), 3u);
  EXPECT_EQ(methods().size(), 2u);
}

}  // namespace
}  // namespace wxr::desktop
