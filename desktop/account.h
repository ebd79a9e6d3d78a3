#pragma once
// Account removal: after the user confirms, the engine is stopped and everything
// the account left on this computer is deleted (data folder, store key, cache and
// previews, granted paths, the web view's data); then the application restarts.
// The module takes only AccountParts.
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "desktop/commands.h"
#include "desktop/guarded.h"
#include "desktop/keystore.h"
#include "desktop/profile.h"
#include "desktop/shell_engine.h"

namespace wxr::desktop {

// What account removal uses of the shell.
struct AccountParts {
  Platform& platform;
  KeyStore& keystore;
  Guarded<EngineHandle>& engine_slot;
  // Blocks for the duration (the App's sleeper).
  std::function<void(std::chrono::milliseconds)> sleeper;
  // Releases a handle off this thread; true when every release ended within the
  // limit. Both hold the App.
  std::function<void(EngineHandle)> release_engine;
  std::function<bool(std::chrono::milliseconds)> wait_for_releases;
};
// The App's parts (app.cpp).
[[nodiscard]] AccountParts account_parts(const AppPtr& app);

struct RemovalHooks {
  // Removes a folder with its contents (std::filesystem::remove_all by default).
  std::function<std::error_code(const std::filesystem::path&)> remove_tree;
  // Blocks for the duration; empty uses the App's sleeper.
  std::function<void(std::chrono::milliseconds)> sleeper;
};

inline constexpr int kRemoveAttempts = 6;
inline constexpr std::chrono::milliseconds kRemoveRetry{300};
// How long the engine may take to be released by every holder, and how often it is
// looked at meanwhile.
inline constexpr std::chrono::seconds kEngineDownLimit{30};
inline constexpr std::chrono::milliseconds kEngineDownPoll{20};

// `account_remove` with the hooks given. Errors: refusal::kCancelled, "the engine is still
// busy; try again", the text of `data_dir`, the system's text of the last failed
// removal of the data folder. On success the application restarts and null is
// answered to a page that is already gone.
[[nodiscard]] AsyncResult remove_account(AccountParts parts, RemovalHooks hooks);

// Fills `account_remove`.
void install_account(Commands& c, PartsOf<AccountParts> parts);

}  // namespace wxr::desktop
