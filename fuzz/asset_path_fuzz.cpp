// Asset-protocol request paths come from the page: decoding and scope resolution must
// refuse or serve, never crash, and never serve what lies outside the cache folder.
//
// Keeps only the cache folder's path, a constant; the folder itself is only read.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "desktop/config/scope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto decoded = wxr::config::decode_asset_path(path);
  if (decoded && (decoded->empty() || decoded->front() != '/')) std::abort();
  static const std::filesystem::path cache = std::filesystem::temp_directory_path();
  auto got = wxr::config::resolve_asset(cache, path);
  if (got) {
    auto real = std::filesystem::canonical(cache);
    auto rel = got->path.lexically_relative(real);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
