#include "desktop/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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

std::expected<std::string, std::string> cache_file_path(Platform& platform, std::string_view name) {
  const std::string file = cache_name(name);
  auto dir = profile_cache_dir(platform);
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

// `parts` by value: its dialog holds the App, and with it the recordings, until the
// task ends.
AsyncResult rec_open(FileParts parts, std::string name) {
  auto chosen = co_await parts.choose_save_path(std::move(name));
  if (!chosen || !chosen->is_string()) co_return chosen;
  const std::string path = chosen->get<std::string>();
  if (auto w = write_whole_file(path, {}, false); !w) co_return std::unexpected(w.error());
  std::lock_guard lk(parts.recordings.m);
  parts.recordings.value.emplace_back(path);
  co_return path;
}

bool is_recording(Recordings& recordings, std::string_view path) {
  const std::string key = path_key(path);
  std::lock_guard lk(recordings.m);
  return std::any_of(recordings.value.begin(), recordings.value.end(),
                     [&](const std::filesystem::path& p) { return path_key(p.native()) == key; });
}

CommandResult rec_append(Recordings& recordings, std::string path, std::optional<Bytes> body) {
  if (!is_recording(recordings, path)) return std::unexpected(std::string("not a recording"));
  if (!body) return std::unexpected(std::string("raw body expected"));
  if (auto w = write_whole_file(path, *body, true); !w) return std::unexpected(w.error());
  return nullptr;
}

CommandResult rec_close(Recordings& recordings, std::string path) {
  const std::string key = path_key(path);
  std::lock_guard lk(recordings.m);
  std::erase_if(recordings.value,
                [&](const std::filesystem::path& p) { return path_key(p.native()) == key; });
  return nullptr;
}

CommandResult cache_path(Platform& platform, std::string name) {
  auto p = cache_file_path(platform, name);
  if (!p) return std::unexpected(p.error());
  return *p;
}

CommandResult write_cache(Platform& platform, std::string name, Bytes body) {
  if (body.size() > kCacheWriteMax) return std::unexpected(refusal::text(refusal::kTooLarge));
  auto p = cache_file_path(platform, name);
  if (!p) return std::unexpected(p.error());
  if (auto w = write_whole_file(*p, body, false); !w) return std::unexpected(w.error());
  return *p;
}

}  // namespace

void install_files(Commands& c, PartsOf<FileParts> parts) {
  c.rec_open = [parts](AppPtr app, std::string name) {
    return rec_open(parts(app), std::move(name));
  };
  c.rec_append = [parts](const AppPtr& app, std::string path, std::optional<Bytes> body) {
    return rec_append(parts(app).recordings, std::move(path), std::move(body));
  };
  c.rec_close = [parts](const AppPtr& app, std::string path) {
    return rec_close(parts(app).recordings, std::move(path));
  };
  c.cache_path = [parts](const AppPtr& app, std::string name) {
    return cache_path(parts(app).platform, std::move(name));
  };
  c.write_cache = [parts](const AppPtr& app, std::string name, Bytes body) {
    return write_cache(parts(app).platform, std::move(name), std::move(body));
  };
}

}  // namespace wxr::desktop
