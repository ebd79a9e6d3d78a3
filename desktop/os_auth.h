#pragma once
// The check that the person at the computer is its user before the recovery words
// are shown: their own login password, typed into the shell's prompt and checked
// through PAM. Never on the main thread or a runtime thread: it blocks.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wxr::desktop {

// Asks for the password showing `reason`; nothing when the user cancelled or no
// prompt can be shown.
using PasswordPrompt = std::function<std::optional<std::string>(std::string_view reason)>;
// The confirmation as the recovery screen calls it: success, "AUTH_FAILED" or
// "AUTH_UNAVAILABLE".
using OsAuthFn = std::function<std::expected<void, std::string>(std::string_view reason)>;

// One password check of `user` through the PAM service: authentication, then the
// account's validity. "AUTH_FAILED" for a wrong password or a refused account,
// "AUTH_UNAVAILABLE" when PAM cannot run. The caller wipes `password`.
[[nodiscard]] std::expected<void, std::string> pam_check(const std::string& service,
                                                         const std::string& user,
                                                         const std::string& password);

// The shell's PAM service "wexmor" when <pam_dir>/wexmor is a file (or a link to
// one), else "login".
[[nodiscard]] std::string default_pam_service(const std::filesystem::path& pam_dir = "/etc/pam.d");
// The name of the user running this process, or "" when unknown.
[[nodiscard]] std::string process_user();

class OsAuth {
 public:
  struct Options {
    PasswordPrompt prompt;  // empty: no prompt, every check is "AUTH_UNAVAILABLE"
    std::string service = default_pam_service();
    std::string user = process_user();
    std::function<void(std::chrono::milliseconds)> sleeper;  // empty: sleep the thread
  };
  explicit OsAuth(Options o) : o_(std::move(o)) {}

  // Prompts and checks. After three wrong passwords in a row each further try
  // first waits 30 s; a right one resets the count. A cancelled prompt is
  // "AUTH_FAILED" and does not count. Thread-safe.
  std::expected<void, std::string> operator()(std::string_view reason) {
    return check(reason, o_.prompt);
  }
  // The same with this prompt in place of the options' one (the count is shared).
  std::expected<void, std::string> check(std::string_view reason, const PasswordPrompt& prompt);

 private:
  Options o_;
  std::atomic<int> failures_{0};
};

}  // namespace wxr::desktop
