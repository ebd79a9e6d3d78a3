#pragma once
// The asset protocol's scope: files the page may load through "asset:" URLs. Only a
// regular file whose real path (links resolved) lies below the real path of the
// application's cache folder is served.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wxr::config {

enum class ScopeError : std::uint8_t {
  BadEncoding,      // a "%" not followed by two hex digits, or an encoded NUL
  NotAbsolute,      // the decoded path does not begin with "/"
  ParentComponent,  // a ".." component, before any link is resolved
  NotFound,         // the file (or the cache folder) does not exist or cannot be resolved
  OutsideScope,     // the resolved path lies outside the resolved cache folder
  NotRegularFile,   // a folder, device, socket ...
};

// The URL path of an asset request decoded once: "%2Fhome%2Fu%2Fa.png" and "/home/u/a.png"
// both give "/home/u/a.png" (a decoded "//" at the start loses one "/"). "%252e" gives
// "%2e", never ".".
[[nodiscard]] std::expected<std::string, ScopeError> decode_asset_path(std::string_view url_path);

struct ScopedFile {
  std::filesystem::path path;     // the real path to open
  std::string_view content_type;  // content_type_for(path)
};

// The file an asset request may read: `url_path` is the request URI's path (without query
// or fragment); `cache_dir` is the application's cache folder. Reads the file system
// (realpath, stat); thread-safe. The caller opens `path` and sends the bytes with
// kAssetResponseHeaders.
[[nodiscard]] std::expected<ScopedFile, ScopeError> resolve_asset(
    const std::filesystem::path& cache_dir, std::string_view url_path);

}  // namespace wxr::config
