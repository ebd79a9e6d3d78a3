#pragma once
// Signs that a local file is, or carries, an installable or executable program, so
// the front-end can warn before a received file is opened: "APK" when the bytes
// "AndroidManifest.xml" or "classes.dex" occur anywhere, and "ENTRY:<name>" for a
// ZIP local header whose entry name ends in an executable extension. The whole
// file is read in rounds of at most 1 MiB; the last 400 bytes of each round are
// carried into the next so that short signatures straddling two reads are found.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace wxr::api {

inline constexpr std::size_t kMarkerReadSize = 1 << 20;
inline constexpr std::size_t kMarkerCarry = 400;
inline constexpr std::size_t kMaxMarkers = 16;
inline constexpr std::size_t kMarkerNameChars = 80;

using Markers = std::vector<std::string>;

// One read call: fills a prefix of the span and gives its length (0 at the end of
// the input), or the system's error.
using MarkerReader =
    std::function<std::expected<std::size_t, std::error_code>(std::span<std::uint8_t>)>;

// The markers of the file at path, in the order found, without duplicates, at
// most 16. The error of opening or of any read, unchanged (markers found before a
// failing read are dropped). Holds one buffer of 1 MiB + 400 bytes and, once a
// ZIP header is seen, a table of 4 bytes per byte of it, whatever the file's size;
// the time is linear in the file's size however its headers overlap. Any thread.
// Opens what the path names as it is (a pipe is read to its end): callers with a
// path from outside open it as a regular file first and scan the descriptor.
[[nodiscard]] std::expected<Markers, std::error_code> scan_markers(const std::string& path);
// The same over an open file from its start, read with pread (the descriptor's
// offset is left alone and it stays open).
[[nodiscard]] std::expected<Markers, std::error_code> scan_markers_fd(int fd);
// The same over any reader; short reads are fine.
[[nodiscard]] std::expected<Markers, std::error_code> scan_markers(const MarkerReader& read);

}  // namespace wxr::api
