#include "desktop/file_dialogs.h"
#include "desktop/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/off_rt.h"
#include "desktop/pathguard.h"
#include "desktop/refusals.h"

namespace wxr::desktop {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A dialog answer that is not an absolute path on this machine (a remote location
// handed through) counts as no choice.
std::optional<fs::path> local(std::optional<fs::path> p) {
  if (!p || !p->is_absolute()) return std::nullopt;
  return p;
}

std::string path_text(const fs::path& p) { return utf8_lossy_text(p.native()); }

// The dialogs, each on its own thread; a failed dialog is a cancel.
auto save_dialog(DialogParts parts, std::string name) {
  return off_rt([parts = std::move(parts), name = std::move(name)] {
    return local(parts.files.platform.save_path(name));
  });
}
auto files_dialog(DialogParts parts) {
  return off_rt([parts = std::move(parts)] { return parts.files.platform.pick_files(); });
}
auto image_dialog(DialogParts parts) {
  return off_rt([parts = std::move(parts)] { return local(parts.files.platform.pick_image()); });
}

std::expected<void, std::string> write_all(const fs::path& path, ByteView body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t at = 0;
  while (at < body.size()) {
    const ssize_t n = ::write(fd, body.data() + at, body.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error_text(e));
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// The copy itself runs off the runtime: a large file takes a while.
auto copy_off_rt(std::string from, std::string to) {
  return off_rt([from = std::move(from), to = std::move(to)]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return {};
  });
}
auto write_off_rt(std::string to, Bytes body) {
  return off_rt([to = std::move(to), body = std::move(body)] { return write_all(to, body); });
}

json text_or_null(const std::optional<std::string>& p) { return p ? json(*p) : json(nullptr); }

}  // namespace

runtime::Task<std::optional<std::string>> choose_save_path(DialogParts parts, std::string name) {
  auto chosen = co_await save_dialog(parts, std::move(name));
  if (!chosen || !*chosen) co_return std::nullopt;
  grant(parts.files, **chosen);
  co_return path_text(**chosen);
}

AsyncResult pick_files(DialogParts parts) {
  auto chosen = co_await files_dialog(parts);
  json out = json::array();
  if (!chosen) co_return out;
  for (const fs::path& p : *chosen) {
    if (!p.is_absolute()) continue;
    grant(parts.files, p);
    out.push_back(path_text(p));
  }
  co_return out;
}

AsyncResult pick_image(DialogParts parts) {
  auto chosen = co_await image_dialog(parts);
  if (!chosen || !*chosen) co_return nullptr;
  grant(parts.files, **chosen);
  co_return path_text(**chosen);
}

AsyncResult save_path(DialogParts parts, std::string name) {
  co_return text_or_null(co_await choose_save_path(std::move(parts), std::move(name)));
}

AsyncResult save_bytes(DialogParts parts, std::string name, Bytes body) {
  if (body.size() > kSaveBytesMax) co_return std::unexpected(refusal::text(refusal::kTooLarge));
  auto chosen = co_await choose_save_path(std::move(parts), std::move(name));
  if (!chosen) co_return nullptr;
  auto written = co_await write_off_rt(*chosen, std::move(body));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  co_return *chosen;
}

AsyncResult preview_save_copy(DialogParts parts, std::string path, std::string name) {
  if (!path_allowed(parts.files, path)) {
    co_return std::unexpected(std::string("PATH_NOT_ALLOWED: only files you sent or saved"));
  }
  auto chosen = co_await choose_save_path(std::move(parts), std::move(name));
  if (!chosen) co_return nullptr;
  if (path_key(*chosen) != path_key(path)) {
    auto copied = co_await copy_off_rt(path, *chosen);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    if (!*copied) co_return std::unexpected(std::move(copied->error()));
  }
  co_return *chosen;
}

void install_file_dialogs(Commands& c, PartsOf<DialogParts> parts) {
  c.pick_files = [parts](AppPtr app) { return pick_files(parts(app)); };
  c.pick_image = [parts](AppPtr app) { return pick_image(parts(app)); };
  c.save_path = [parts](AppPtr app, std::string name) {
    return save_path(parts(app), std::move(name));
  };
  c.save_bytes = [parts](AppPtr app, std::string name, Bytes body) {
    return save_bytes(parts(app), std::move(name), std::move(body));
  };
  c.preview_save_copy = [parts](AppPtr app, std::string path, std::string name) {
    return preview_save_copy(parts(app), std::move(path), std::move(name));
  };
}

}  // namespace wxr::desktop
