#include "api/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wxr::api {

namespace {

EngineError os_error(int err) { return EngineError::io(std::strerror(err)); }

EngineError too_large(std::uint64_t max_size) {
  return EngineError::io("the file is larger than " + std::to_string(max_size) + " bytes");
}

bool has_dot_dot(std::string_view path) {
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::expected<void, EngineError> check_path(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(EngineError::invalid("path: not absolute"));
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(EngineError::invalid("path: holds a NUL character"));
  }
  if (has_dot_dot(path)) {
    return std::unexpected(EngineError::invalid("path: holds a \"..\" component"));
  }
  return {};
}

std::expected<std::string, EngineError> path_param(const Json& params, std::string_view key) {
  auto path = str_param(params, key);
  if (!path) return std::unexpected(path.error());
  if (auto ok = check_path(*path); !ok) return std::unexpected(ok.error());
  return path;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InputFile, EngineError> InputFile::open(const std::string& path,
                                                      std::uint64_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  InputFile f(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(EngineError::io("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_size) return std::unexpected(too_large(max_size));
  f.size_ = size;
  return f;
}

std::expected<Bytes, EngineError> InputFile::read_at(std::uint64_t offset, std::size_t n) const {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::expected<Bytes, EngineError> read_input_file(const std::string& path,
                                                  std::uint64_t max_size) {
  auto f = InputFile::open(path, max_size);
  if (!f) return std::unexpected(f.error());
  // One byte past the size shows a file that grew after it was measured.
  auto bytes = f->read_at(0, static_cast<std::size_t>(f->size()) + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != f->size()) {
    return std::unexpected(EngineError::io("the file changed while it was read"));
  }
  return bytes;
}

}  // namespace wxr::api
