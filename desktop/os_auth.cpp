#include "desktop/os_auth.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace wxr::desktop {

namespace {

// Answers every hidden or shown prompt with the password; other messages need no
// answer. PAM frees what we hand it.
int converse(int n, const pam_message** msgs, pam_response** out, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies =
      static_cast<pam_response*>(calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  const auto* password = static_cast<const std::string*>(data);
  for (int i = 0; i < n; ++i) {
    const int style = msgs[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    replies[i].resp = strdup(password->c_str());
    if (!replies[i].resp) {
      for (int k = 0; k < i; ++k) {
        if (replies[k].resp) {
          explicit_bzero(replies[k].resp, strlen(replies[k].resp));
          free(replies[k].resp);
        }
      }
      free(replies);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

bool is_refusal(int rc) {
  return rc == PAM_AUTH_ERR || rc == PAM_USER_UNKNOWN || rc == PAM_MAXTRIES ||
         rc == PAM_CRED_INSUFFICIENT || rc == PAM_ACCT_EXPIRED || rc == PAM_PERM_DENIED ||
         rc == PAM_NEW_AUTHTOK_REQD;
}

}  // namespace

std::expected<void, std::string> pam_check(const std::string& service, const std::string& user,
                                           const std::string& password) {
  if (user.empty()) return std::unexpected(std::string("AUTH_UNAVAILABLE"));
  const pam_conv conv{converse, const_cast<std::string*>(&password)};
  pam_handle_t* h = nullptr;
  if (pam_start(service.c_str(), user.c_str(), &conv, &h) != PAM_SUCCESS) {
    return std::unexpected(std::string("AUTH_UNAVAILABLE"));
  }
  int rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(h, rc);
  if (rc == PAM_SUCCESS) return {};
  return std::unexpected(std::string(is_refusal(rc) ? "AUTH_FAILED" : "AUTH_UNAVAILABLE"));
}

std::string default_pam_service(const std::filesystem::path& pam_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(pam_dir / "wexmor", ec) ? "wexmor" : "login";
}

std::string process_user() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

std::expected<void, std::string> OsAuth::check(std::string_view reason,
                                               const PasswordPrompt& prompt) {
  if (!prompt) return std::unexpected(std::string("AUTH_UNAVAILABLE"));
  if (failures_.load() >= 3) {
    constexpr std::chrono::seconds kPenalty(30);
    if (o_.sleeper) {
      o_.sleeper(kPenalty);
    } else {
      std::this_thread::sleep_for(kPenalty);
    }
  }
  auto password = prompt(reason);
  if (!password) return std::unexpected(std::string("AUTH_FAILED"));
  auto r = pam_check(o_.service, o_.user, *password);
  explicit_bzero(password->data(), password->size());
  if (r) {
    failures_.store(0);
  } else if (r.error() == "AUTH_FAILED") {
    failures_.fetch_add(1);
  }
  return r;
}

}  // namespace wxr::desktop
