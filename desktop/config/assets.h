#pragma once
// The embedded front-end: files stored brotli-compressed in the executable, looked up
// by their path from the folder's root with a leading "/", and the page policy they
// are served under. Tables are made at build time by wxr_embed_assets() (embed.cmake);
// each embedded folder gets a generated header "embedded/<target>.h" declaring
// `const AssetTable& wxr::config::embedded::<target>()`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wxr::config {

// One embedded file. All views point into static storage of the executable.
struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/js/app.mjs": root-relative, leading "/"
  std::string_view content_type;  // from the file name's extension (content_type_for)
  std::span<const std::uint8_t> compressed;  // one complete brotli stream
  std::size_t size = 0;                      // bytes after decompression
};

// The script hashes of one HTML page, in policy hash-source form.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// A whole embedded folder. Cheap to copy: it only holds views of static storage.
struct AssetTable {
  std::span<const EmbeddedAsset> assets;  // sorted by path, byte order, no duplicates
  // One hash source per ".js" or ".mjs" asset, in asset order: "'sha256-" + the standard
  // base64 of the file's SHA-256 digest + "'" (53 characters).
  std::span<const std::string_view> script_hashes;
  // Pages with hashes of their own: the single entry "/index.html" (with none) when the
  // folder has that page, else empty.
  std::span<const PageHashes> pages;
};

enum class AssetError : std::uint8_t {
  NotFound,  // no asset of that path
  Corrupt,   // the stored stream does not decode to exactly `size` bytes
  NoMemory,  // the decompressed bytes could not be allocated
};

// The asset whose path equals `path` exactly (case and leading "/" included: "index.html"
// is not "/index.html"), or nullptr. No decoding happens here. Thread-safe.
[[nodiscard]] const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// Decompresses one asset. Each call decodes afresh; nothing is cached. Thread-safe.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AssetError> decompress(
    const EmbeddedAsset& asset);

// The content type for a file name by its extension, compared without regard to case:
// ".js"/".mjs" "text/javascript", ".html" "text/html", ".css" "text/css", ".svg"
// "image/svg+xml", ".png" "image/png", ".json" "application/json", ".woff2" "font/woff2",
// ... and "application/octet-stream" for anything unknown. Shared by the build-time
// generator and the asset protocol.
[[nodiscard]] std::string_view content_type_for(std::string_view file_name);

// Placeholders a page may carry where the shell puts a fresh nonce per response, e.g.
// <script nonce="...">. Each is framed by U+FDD0, a Unicode noncharacter that ordinary
// text never holds, so no page text is mistaken for one.
inline constexpr std::string_view kScriptNoncePlaceholder =
    "\xEF\xB7\x90wxr-script-nonce\xEF\xB7\x90";
inline constexpr std::string_view kStyleNoncePlaceholder =
    "\xEF\xB7\x90wxr-style-nonce\xEF\xB7\x90";

// Fills the span with unpredictable bytes. The default, os_random, uses the OS source.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;
void os_random(std::span<std::uint8_t> out);

// The configured content-security policy: eight directives, without hashes or nonces.
[[nodiscard]] const std::string& base_policy();

// A page made ready to serve: the body with its placeholders replaced and the value of
// its "Content-Security-Policy" response header.
struct ServedPage {
  std::vector<std::uint8_t> body;
  std::string policy;
};

// The policy of one response of the HTML page `path` whose decompressed bytes are `page`:
// the base policy with every script hash of the table (and the page's own) added to
// script-src. When the page holds the script placeholder, every occurrence is replaced by
// one fresh nonce (16 random bytes, base64) and "'nonce-<n>'" joins script-src; likewise
// the style placeholder with its own nonce and style-src. A page without placeholders
// gets no nonce. Draws randomness only when a placeholder occurs.
[[nodiscard]] ServedPage policy_for(const AssetTable& table, std::string_view path,
                                    std::span<const std::uint8_t> page,
                                    const RandomFill& random = os_random);

// One response of the embedded front-end: the asset's bytes and content type; for a
// "text/html" asset also its policy (policy_for), else `policy` is empty and no
// policy header is sent.
struct Response {
  std::string_view content_type;
  std::vector<std::uint8_t> body;
  std::string policy;
};

// Looks up, decompresses and (for pages) applies the policy. NotFound for an unknown path.
[[nodiscard]] std::expected<Response, AssetError> serve(const AssetTable& table,
                                                        std::string_view path,
                                                        const RandomFill& random = os_random);

}  // namespace wxr::config
