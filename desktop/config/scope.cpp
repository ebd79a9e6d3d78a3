/*
 * Turns the path of an asset request into the real file to open, or into the first ScopeError met.
 * resolve_asset decodes the text once, looks for ".." in the decoded form, and then lets
 * canonical() resolve links in both the folder and the file, so that is_below compares real paths.
 * The ".." check has to come before canonical(), which would fold such components away.
 */
#include "desktop/config/scope.h"

#include "base/wire.h"
#include "desktop/config/assets.h"

namespace wxr::config {
namespace {

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  // The "<=" admits the empty component after a final "/"; start then ends at size + 1.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Component-wise: "/a/bc" is not below "/a/b".
bool is_below(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  // Equal paths end together, so the folder is not below itself.
  return p != path.end();
}

}  // namespace

std::expected<std::string, ScopeError> decode_asset_path(std::string_view url_path) {
  std::string out;
  out.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%') {
      // A final "%2" has i + 2 == size and is refused; in a final "%2F", i + 2 is the last index.
      if (i + 2 >= url_path.size()) return std::unexpected(ScopeError::BadEncoding);
      int hi = hex_digit(url_path[i + 1]);
      int lo = hex_digit(url_path[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(ScopeError::BadEncoding);
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::unexpected(ScopeError::BadEncoding);
    out += c;
  }
  if (out.starts_with("//")) out.erase(0, 1);
  if (!out.starts_with('/')) return std::unexpected(ScopeError::NotAbsolute);
  return out;
}

std::expected<ScopedFile, ScopeError> resolve_asset(const std::filesystem::path& cache_dir,
                                                    std::string_view url_path) {
  auto decoded = decode_asset_path(url_path);
  if (!decoded) return std::unexpected(decoded.error());
  if (has_parent_component(*decoded)) return std::unexpected(ScopeError::ParentComponent);
  std::error_code ec;
  auto root = std::filesystem::canonical(cache_dir, ec);
  if (ec) return std::unexpected(ScopeError::NotFound);
  auto real = std::filesystem::canonical(*decoded, ec);
  if (ec) return std::unexpected(ScopeError::NotFound);
  if (!is_below(real, root)) return std::unexpected(ScopeError::OutsideScope);
  if (!std::filesystem::is_regular_file(real, ec))
    return std::unexpected(ScopeError::NotRegularFile);
  // Must run before the next line moves real away.
  auto type = content_type_for(real.native());
  return ScopedFile{std::move(real), type};
}

}  // namespace wxr::config
