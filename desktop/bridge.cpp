#include "desktop/bridge.h"
#include "desktop/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "api/method_table.h"
#include "base/json_depth.h"
#include "desktop/await_engine.h"
#include "desktop/file_dialogs.h"
#include "desktop/keystore.h"
#include "desktop/off_rt.h"
#include "desktop/pathguard.h"
#include "desktop/refusals.h"
#include "desktop/settings.h"
#include "desktop/udpbridge.h"

namespace wxr::desktop {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using Text = std::expected<std::string, std::string>;

// An off_rt result whose closure itself answers an expected.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// The closures below are made outside coroutines: they own what they use, so an
// engine made there dies on the fresh thread whatever the outcome.

auto key_off_rt(BridgeParts parts, fs::path dir) {
  return off_rt(
      [parts = std::move(parts), dir = std::move(dir)] { return device_key(parts.keystore, dir); });
}

auto create_off_rt(EventSink events, EngineFactory factory, std::string dir, Secret<32> key,
                   std::string config, bool mode_chosen) {
  return off_rt([events = std::move(events), factory = std::move(factory), dir = std::move(dir),
                 key = std::move(key), config = std::move(config),
                 mode_chosen]() mutable -> std::expected<EngineHandle, std::string> {
    auto made = factory(dir, key, config);
    key.wipe();
    if (!made) return std::unexpected(std::move(made.error()));
    EngineHandle e = std::move(*made);
    e->set_listener(std::make_shared<Forward>(std::move(events)));
    (void)e->request("power", R"({"charging":true,"unmetered":true})");
    if (!mode_chosen) (void)e->request("ip.mode", R"({"mode":"off"})");
    (void)e->request("foreground", R"({"foreground":true})");
    return e;
  });
}

// Opens and locks <data_dir>.lock once per process; the file stays open.
std::expected<void, std::string> hold_profile_lock(Guarded<std::optional<int>>& lock_file,
                                                   const fs::path& dir) {
  std::lock_guard lk(lock_file.m);
  if (lock_file.value) return {};
  fs::path file = dir;
  file += ".lock";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(std::string(kStoreBusy));
  }
  lock_file.value = fd;
  return {};
}

bool marker_exists(const fs::path& dir) {
  struct stat st {};
  return ::stat(ipmode_marker(dir).c_str(), &st) == 0;
}

// Once the engine accepted a mode the user chose, the marker keeps it across starts.
void remember_chosen_mode(const BridgeParts& parts, const json& params) {
  if (!params.is_object()) return;
  const auto it = params.find("mode");
  if (it == params.end() || !it->is_string()) return;
  const auto dir = data_dir(parts.files.platform);
  if (!dir || marker_exists(*dir)) return;
  // O_EXCL: a dangling link in its place is not followed.
  const int fd = ::open(ipmode_marker(*dir).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno != EEXIST) parts.log("ipmode.chosen not written: " + os_error_text(errno));
    return;
  }
  ::close(fd);
}

runtime::Task<EngineReply> start_locked(BridgeParts parts, EngineFactory factory,
                                        std::string bootstrap) {
  if (auto e = running_engine(parts.engine_slot))
    co_return co_await await_engine(std::move(*e), "info", json::object());
  Platform& platform = parts.files.platform;
  const auto dir = data_dir(platform);
  if (!dir) co_return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) co_return std::unexpected(os_error_text(ec.value()));
  if (auto held = hold_profile_lock(parts.lock_file, *dir); !held) {
    co_return std::unexpected(held.error());
  }
  // Read under the profile lock, before the engine writes its first file.
  const bool empty = fs::is_empty(*dir, ec) && !ec;
  // The page says what a long start waits for: a keyring prompt, then the engine.
  platform.emit("start-phase", "keyring");
  auto key = flatten(co_await key_off_rt(parts, *dir));
  if (!key) co_return std::unexpected(std::move(key.error()));
  const bool chosen = marker_exists(*dir);
  // Read at each start, so a changed settings file needs no new build.
  std::string config = engine_config(settings::bootstrap_setting(platform, bootstrap, parts.log));
  platform.emit("start-phase", "engine");
  auto made = flatten(co_await create_off_rt(parts.events, std::move(factory),
                                             utf8_lossy_text(dir->native()), std::move(*key),
                                             std::move(config), chosen));
  if (!made) co_return std::unexpected(std::move(made.error()));
  EngineHandle started = std::move(*made);
  auto info = co_await await_engine(started, "info", json::object());
  if (!info) {
    // Ending an engine joins its threads: not here on the runtime.
    parts.release_engine(std::move(started));
    co_return std::unexpected(std::move(info.error()));
  }
  if (empty) parts.fresh_account.store(FreshKey::kOffered);
  EngineHandle old;
  {
    std::lock_guard lk(parts.engine_slot.m);
    old = std::exchange(parts.engine_slot.value, std::move(started));
  }
  parts.release_engine(std::move(old));
  co_return std::move(*info);
}

// Whether no array or object of v lies more than max levels deep, walked without
// recursion: writing the value out recurses, so a deep one would end the shell.
bool nested_within(const json& v, std::size_t max) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    const auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    if (depth >= max) return false;
    for (const json& member : *at) todo.emplace_back(&member, depth + 1);
  }
  return true;
}

}  // namespace

std::string engine_config(std::string_view setting) {
  json peers = json::array();
  while (!setting.empty()) {
    const std::size_t comma = setting.find(',');
    const std::string_view piece = setting.substr(0, comma);
    if (!piece.empty()) peers.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return json{{"bootstrap", std::move(peers)}, {"helpOthers", true}, {"ipHideDefault", "off"}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

bool method_allowed(std::string_view method) { return api::page_may_call(method); }

std::vector<std::string_view> allowed_methods() {
  std::vector<std::string_view> out;
  for (const api::Method& m : api::methods()) {
    if (m.page) out.push_back(m.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool path_params_refused(const PageFiles& files, std::string_view method, const json& params) {
  if (!params.is_object()) return false;
  for (const std::string_view key : api::path_params(method)) {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string()) continue;
    if (!path_allowed(files, it->get_ref<const std::string&>())) return true;
  }
  return false;
}

fs::path ipmode_marker(const fs::path& dir) { return dir / "ipmode.chosen"; }

// ---------------------------------------------------------------------------------
// Forward

Forward::Forward(EventSink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  thread_ = std::thread(drain, state_);
}

Forward::~Forward() {
  {
    std::lock_guard lk(state_->m);
    state_->closing = true;
  }
  state_->cv.notify_one();
  // The emitter itself may drop the last application handle and with it this
  // listener; it owns the state, so it may finish on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Forward::on_event(std::string_view text) {
  {
    std::lock_guard lk(state_->m);
    state_->queue.emplace_back(text);
  }
  state_->cv.notify_one();
}

void Forward::drain(std::shared_ptr<State> s) {
  for (;;) {
    std::string text;
    {
      std::unique_lock lk(s->m);
      s->cv.wait(lk, [&] { return !s->queue.empty() || s->closing; });
      if (s->queue.empty()) return;
      text = std::move(s->queue.front());
      s->queue.pop_front();
    }
    if (s->sink) s->sink(json(std::move(text)));
  }
}

// ---------------------------------------------------------------------------------
// Commands

AsyncResult engine_start(BridgeParts parts, EngineFactory factory, std::string bootstrap_setting) {
  parts.log("engine_start");
  auto held = co_await parts.start_lock.lock();
  auto r = co_await start_locked(parts, std::move(factory), std::move(bootstrap_setting));
  if (!r) {
    parts.log("engine failed: " + r.error());
    co_return std::unexpected(std::move(r.error()));
  }
  parts.log("engine ready");
  co_return std::move(*r);
}

AsyncResult engine_request(BridgeParts parts, std::shared_ptr<Bridges> bridges, std::string method,
                           json params) {
  if (!method_allowed(method)) {
    co_return std::unexpected(refusal::text(refusal::kMethodNotAllowed) + method);
  }
  if (!nested_within(params, json_depth::kMax)) {
    co_return std::unexpected(std::string(json_depth::kTooDeep));
  }
  if (path_params_refused(parts.files, method, params)) {
    co_return std::unexpected("PATH_NOT_ALLOWED: " + method + " may only use files you picked");
  }
  auto e = running_engine(parts.engine_slot);
  if (!e) co_return std::unexpected(std::move(e.error()));
  // The page's value goes to the engine as it is, and the engine's answer comes back
  // as its value: no text is written or read on the way.
  const json mode_params = method == "ip.mode" ? params : json();
  const bool as_device_link = method.starts_with("invite.redeem") && params.is_object() &&
                              params.contains("asDevice") && params["asDevice"] == true;
  auto r = co_await await_engine(std::move(*e), method, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  note_ports(*bridges, method, *r);
  // A linked device takes the account of another: what it offers is not this run's own.
  if (as_device_link) parts.fresh_account.store(FreshKey::kNo);
  if (method == "ip.mode") remember_chosen_mode(parts, mode_params);
  co_return std::move(*r);
}

void install_engine_request(Commands& c, std::shared_ptr<Bridges> bridges,
                            PartsOf<BridgeParts> parts) {
  c.engine_request = [bridges = std::move(bridges), parts = std::move(parts)](
                         AppPtr app, std::string method, json params) {
    return engine_request(parts(app), bridges, std::move(method), std::move(params));
  };
}

void install_engine_start(Commands& c, PartsOf<BridgeParts> parts, EngineFactory factory,
                          std::string bootstrap_setting) {
  c.engine_start = [parts = std::move(parts), factory = std::move(factory),
                    bootstrap = std::move(bootstrap_setting)](AppPtr app) {
    return engine_start(parts(app), factory, bootstrap);
  };
}

}  // namespace wxr::desktop
