#pragma once
// The checks every method makes on a file path it is given, and the one way such a
// method opens a file to read: a path names a file of this machine absolutely,
// and only a regular file is read, never more than the method's cap.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

// The text member `key` of params as a path: invalid argument "missing <key>" when
// it is absent or no text; "path: not absolute" unless it begins with "/";
// "path: holds a NUL character" (the system would read only the part before it);
// "path: holds a \"..\" component".
[[nodiscard]] std::expected<std::string, EngineError> path_param(const Json& params,
                                                                 std::string_view key);
// The same checks on a path text.
[[nodiscard]] std::expected<void, EngineError> check_path(std::string_view path);

// A file opened for reading, closed on destruction. Move-only.
class InputFile {
 public:
  InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  ~InputFile();

  // Opens path without blocking (a named pipe or device cannot hold the caller) and
  // keeps it only when it is a regular file of at most max_size bytes. Errors: the
  // system's text as an input/output error; "not a regular file"; "the file is
  // larger than <max_size> bytes".
  [[nodiscard]] static std::expected<InputFile, EngineError> open(const std::string& path,
                                                                 std::uint64_t max_size);

  [[nodiscard]] int fd() const { return fd_; }
  // The size when it was opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // Up to n bytes from offset, fewer only at the end of the file; the system's text
  // on a failing read.
  [[nodiscard]] std::expected<Bytes, EngineError> read_at(std::uint64_t offset,
                                                          std::size_t n) const;

 private:
  InputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// The whole of a regular file of at most max_size bytes (InputFile::open's errors),
// read into one buffer of its size; "the file changed while it was read" when it
// grew or shrank meanwhile.
[[nodiscard]] std::expected<Bytes, EngineError> read_input_file(const std::string& path,
                                                                std::uint64_t max_size);

}  // namespace wxr::api
