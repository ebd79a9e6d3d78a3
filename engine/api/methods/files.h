#pragma once
// The engine's file methods: sharing and downloading files, their progress, pausing
// and cancelling, offline delivery, a file's head and markers, and reading a QR
// code from a picture.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api/markers.h"
#include "api/method_table.h"
#include "messaging/files.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

// The handlers of the method table (api/method_table.cpp).
[[nodiscard]] std::expected<Json, EngineError> file_share(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> file_download(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> file_progress(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> file_pause(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> file_cancel(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> deliver_offline(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> file_head_method(Engine& e, const Json& p);
[[nodiscard]] std::expected<Json, EngineError> qr_decode_method(Engine& e, const Json& p);

// The input/output error for a failure of the client's file operations, with the
// system's text where there is one ("No such file or directory", ...).
[[nodiscard]] EngineError file_error(files::FileError e);

// The "file.head" answer for the file at path, on the calling thread: its size, the
// first 64 KiB and last 4 KiB in hex, and scan(fd) over the same open file as its
// markers (["UNREADABLE"] when the scan fails). Only a regular file is read (a
// named pipe is refused without blocking: "not a regular file"); opening or
// reading failures are input/output errors with the system's text. The file is
// closed before returning.
using MarkerScan = std::function<std::expected<Markers, std::error_code>(int fd)>;
[[nodiscard]] std::expected<Json, EngineError> file_head(const std::string& path,
                                                         const MarkerScan& scan);

}  // namespace wxr::api
