// Content types of served files by extension. The build-time generator compiles this
// file too, so the embedded table and the asset protocol never disagree.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "desktop/config/assets.h"

namespace wxr::config {
namespace {

// The table must stay sorted by extension in byte order, because content_type_for searches it by
// halving: "m4a" comes before "map" since '4' sorts below 'p'. Keys are lower case and at most 8
// characters, and the array length has to follow the number of rows; a length that is too large
// would leave empty keys at the end and break the order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
    {"avif", "image/avif"},       {"css", "text/css"},        {"gif", "image/gif"},
    {"htm", "text/html"},         {"html", "text/html"},      {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},      {"js", "text/javascript"},
    {"json", "application/json"}, {"m4a", "audio/mp4"},       {"map", "application/json"},
    {"mjs", "text/javascript"},   {"mp3", "audio/mpeg"},      {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},         {"ogg", "audio/ogg"},       {"opus", "audio/ogg"},
    {"otf", "font/otf"},          {"pdf", "application/pdf"}, {"png", "image/png"},
    {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},        {"txt", "text/plain"},
    {"wasm", "application/wasm"}, {"wav", "audio/wav"},       {"webm", "video/webm"},
    {"webp", "image/webp"},       {"woff", "font/woff"},      {"woff2", "font/woff2"},
}};

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  auto slash = file_name.find_last_of('/');
  // Looking only at the last path segment keeps a dot in a folder name from counting:
  // "/v1.2/readme" is reduced to "readme" and has no extension.
  auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return kUnknown;
  auto ext = base.substr(dot + 1);
  // Keeps the copy below within its 8-byte buffer.
  if (ext.size() > 8) return kUnknown;
  std::array<char, 8> lower{};
  // The lambda takes unsigned char because std::tolower is undefined for negative values.
  std::transform(ext.begin(), ext.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view key(lower.data(), ext.size());
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // The search yields the first key not below the wanted one, so equality must still be checked:
  // "jsx" lands on "m4a".
  return it != kTypes.end() && it->first == key ? it->second : kUnknown;
}

}  // namespace wxr::config
