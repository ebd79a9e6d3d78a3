#include "desktop/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "desktop/app.h"
#include "desktop/off_rt.h"
#include "desktop/pathguard.h"
#include "desktop/refusals.h"

namespace wxr::desktop {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string cache_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (out.size() == 96) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out += c;
  }
  return out.empty() ? "file" : out;
}

std::expected<std::filesystem::path, std::string> profile_cache_dir(App& app) {
  return profile_cache_dir(app.platform);
}

std::expected<std::string, std::string> cache_file_path(App& app, std::string_view name) {
  const std::string file = cache_name(name);
  auto dir = profile_cache_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return utf8_lossy_text((*dir / file).native());
}

namespace {

std::expected<void, std::string> write_all(int fd, ByteView body) {
  for (std::size_t off = 0; off < body.size();) {
    const ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, ByteView body,
                                                  bool append) {
  const int flags =
      append ? O_WRONLY | O_APPEND | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto r = write_all(fd, body);
  if (::close(fd) != 0 && r) r = std::unexpected(os_error_text(errno));
  return r;
}

std::expected<Bytes, std::string> read_file_prefix(const std::filesystem::path& path,
                                                   std::size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Bytes out;
  // Grow by chunks: the file's size is not trusted (it may change while read).
  constexpr std::size_t kChunk = 1 << 20;
  while (out.size() < max) {
    const std::size_t at = out.size();
    out.resize(at + std::min(kChunk, max - at));
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) {
      out.resize(at);
      continue;
    }
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error_text(e));
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

namespace {

// The save dialog on its own thread. Not a coroutine: g++ 12 mangles lambdas that
// capture a coroutine's parameters.
auto save_dialog(AppPtr app, std::string name) {
  return off_rt([app, name] { return app->platform.save_path(name); });
}

// The chosen save path as text: through the dialog command when it is installed,
// else straight through the platform's dialog, granting the choice.
runtime::Task<CommandResult> choose_path(AppPtr app, std::string name) {
  if (app->commands.save_path) co_return co_await app->commands.save_path(app, name);
  auto chosen = co_await save_dialog(app, name);
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen) co_return nullptr;
  grant(*app, **chosen);
  co_return utf8_lossy_text((*chosen)->native());
}

AsyncResult rec_open(AppPtr app, std::string name) {
  auto chosen = co_await choose_path(app, std::move(name));
  if (!chosen || !chosen->is_string()) co_return chosen;
  const std::string path = chosen->get<std::string>();
  if (auto w = write_whole_file(path, {}, false); !w) co_return std::unexpected(w.error());
  std::lock_guard lk(app->recordings.m);
  app->recordings.value.emplace_back(path);
  co_return path;
}

bool is_recording(App& app, std::string_view path) {
  const std::string key = path_key(path);
  std::lock_guard lk(app.recordings.m);
  return std::any_of(app.recordings.value.begin(), app.recordings.value.end(),
                     [&](const std::filesystem::path& p) { return path_key(p.native()) == key; });
}

CommandResult rec_append(const AppPtr& app, std::string path, std::optional<Bytes> body) {
  if (!is_recording(*app, path)) return std::unexpected(std::string("not a recording"));
  if (!body) return std::unexpected(std::string("raw body expected"));
  if (auto w = write_whole_file(path, *body, true); !w) return std::unexpected(w.error());
  return nullptr;
}

CommandResult rec_close(const AppPtr& app, std::string path) {
  const std::string key = path_key(path);
  std::lock_guard lk(app->recordings.m);
  std::erase_if(app->recordings.value,
                [&](const std::filesystem::path& p) { return path_key(p.native()) == key; });
  return nullptr;
}

CommandResult cache_path(const AppPtr& app, std::string name) {
  auto p = cache_file_path(*app, name);
  if (!p) return std::unexpected(p.error());
  return *p;
}

CommandResult write_cache(const AppPtr& app, std::string name, Bytes body) {
  if (body.size() > kCacheWriteMax) return std::unexpected(refusal::text(refusal::kTooLarge));
  auto p = cache_file_path(*app, name);
  if (!p) return std::unexpected(p.error());
  if (auto w = write_whole_file(*p, body, false); !w) return std::unexpected(w.error());
  return *p;
}

}  // namespace

void install_files(Commands& c) {
  c.rec_open = rec_open;
  c.rec_append = rec_append;
  c.rec_close = rec_close;
  c.cache_path = cache_path;
  c.write_cache = write_cache;
}

}  // namespace wxr::desktop
