/*
 * Deletes an account from this computer once the user has agreed in a dialog. The coroutine takes
 * the engine out of the shared slot, then hands the blocking work to another thread through
 * off_rt. That work goes strictly in order: the engine must be gone before its data folder is
 * touched, and the folder must be gone before the key, cache and granted paths follow. A failure
 * in the first two stages ends the removal with an error text; success ends in a restart.
 */
#include "desktop/account.h"

#include <memory>
#include <mutex>
#include <utility>

#include "desktop/files.h"
#include "desktop/keystore.h"
#include "desktop/off_rt.h"
#include "desktop/refusals.h"

namespace wxr::desktop {

namespace {

MessageDialog confirmation() {
  MessageDialog d;
  d.level = MessageDialog::Level::Warning;
  d.title = "Remove this account?";
  d.message =
      "Every chat and contact of this account is deleted from this computer. This cannot be "
      "undone.";
  d.ok_label = "Remove account";
  d.cancel_label = "Cancel";
  return d;
}

void wait(const AccountParts& app, const RemovalHooks& hooks, std::chrono::milliseconds d) {
  if (hooks.sleeper) {
    hooks.sleeper(d);
  } else {
    app.sleeper(d);
  }
}

// Drops the shell's handle and waits until no holder is left (requests in flight
// return first) and the release has finished. False when that took too long.
bool engine_down(const AccountParts& app, EngineHandle engine, const RemovalHooks& hooks) {
  if (!engine) return true;
  // The weak reference watches the engine without counting as a holder. It has to be made before
  // the handle is moved away.
  const std::weak_ptr<ShellEngine> alive = engine;
  app.release_engine(std::move(engine));
  // 30 s at 20 ms a poll gives 1,500 waits before the engine counts as busy.
  constexpr auto kPolls = kEngineDownLimit / kEngineDownPoll;
  for (auto i = 0; !alive.expired(); ++i) {
    if (i == kPolls) return false;
    wait(app, hooks, kEngineDownPoll);
  }
  // A weak reference expires before the destructor has finished, so the running releases are
  // waited for as well, with a time limit of their own.
  return app.wait_for_releases(kEngineDownLimit);
}

// Removes the data folder, retrying while it resists; the system's text of the
// last failure when it survives.
std::expected<void, std::string> remove_data(const AccountParts& app,
                                             const std::filesystem::path& dir,
                                             const RemovalHooks& hooks) {
  std::error_code ec;
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    std::error_code gone;
    // A failed lookup also answers false, so the error code is checked too; otherwise an
    // unreadable folder would pass for a removed one.
    if (!std::filesystem::exists(dir, gone) && !gone) return {};
    ec = hooks.remove_tree(dir);
    if (!ec) return {};
    // No wait follows the last attempt: six attempts have five pauses of 300 ms, 1.5 s in all.
    if (attempt < kRemoveAttempts) wait(app, hooks, kRemoveRetry);
  }
  std::error_code gone;
  // The folder may be gone although the last attempt reported an error, and that counts as
  // success.
  if (!std::filesystem::exists(dir, gone) && !gone) return {};
  return std::unexpected(os_error_text(ec.value()));
}

// Steps after the engine left the slot; blocks, so it runs on its own thread.
CommandResult remove_everything(const AccountParts& app, EngineHandle engine,
                                const RemovalHooks& hooks) {
  if (!engine_down(app, std::move(engine), hooks)) {
    return std::unexpected(refusal::text(refusal::kEngineBusy));
  }
  const auto dir = data_dir(app.platform);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = remove_data(app, *dir, hooks); !r) return std::unexpected(r.error());
  // Reached only with the data folder gone, so a failed removal leaves the device key in place.
  forget_device_key(app.keystore, *dir);
  std::error_code ec;
  // From here on errors are not reported: a leftover cache or granted-paths file does not hold up
  // the restart.
  if (const auto cache = profile_cache_dir(app.platform)) std::filesystem::remove_all(*cache, ec);
  if (const auto granted = granted_file(app.platform)) std::filesystem::remove(*granted, ec);
  if (app.platform.has_main_window()) (void)app.platform.clear_web_data();
  app.platform.restart();
  return nullptr;
}

// Not coroutines: g++ 12 mangles lambdas that capture a coroutine's parameters.
auto dialog_job(AccountParts app) {
  return off_rt([app] { return app.platform.message_dialog(confirmation()); });
}
auto removal_job(AccountParts app, EngineHandle engine, RemovalHooks hooks) {
  // The closure is mutable so that the handle can be moved on; a copy left in it would keep the
  // engine alive and engine_down would time out.
  return off_rt([app, engine = std::move(engine), hooks = std::move(hooks)]() mutable {
    return remove_everything(app, std::move(engine), hooks);
  });
}

}  // namespace

AsyncResult remove_account(AccountParts app, RemovalHooks hooks) {
  const auto confirmed = co_await dialog_job(app);
  // A dialog that failed is treated like a refusal, so nothing is deleted without a clear yes.
  if (!confirmed || !*confirmed) co_return std::unexpected(refusal::text(refusal::kCancelled));
  EngineHandle engine;
  {
    std::lock_guard lk(app.engine_slot.m);
    // The exchange under the lock gives the engine to one caller only; later readers of the slot
    // find it empty, even if the removal fails.
    engine = std::exchange(app.engine_slot.value, nullptr);
  }
  if (!hooks.remove_tree) {
    hooks.remove_tree = [](const std::filesystem::path& p) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      return ec;
    };
  }
  auto done = co_await removal_job(app, std::move(engine), std::move(hooks));
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(*done);
}

void install_account(Commands& c, PartsOf<AccountParts> parts) {
  c.account_remove = [parts](AppPtr app) { return remove_account(parts(app), {}); };
}

}  // namespace wxr::desktop
