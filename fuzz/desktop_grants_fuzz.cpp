// The granted-paths file: any text is either refused or gives paths that, written
// back, read back as the same list (paths that are not UTF-8 left out). The
// insertion-ordered set keeps its invariants under the same paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/commands.h"
#include "desktop/pathguard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::desktop;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto paths = parse_grants(text);
  if (!paths) return 0;
  GrantedPaths set;
  for (const std::string& p : *paths) {
    set.insert(p);
    if (!set.contains(p)) __builtin_trap();
    if (set.size() > GrantedPaths::kCap) set.drop_oldest_but_newest();
  }
  const auto kept = set.in_order();
  const auto again = parse_grants(write_grants(kept));
  if (!again) __builtin_trap();
  std::size_t j = 0;
  for (const std::string& p : kept) {
    if (!is_utf8_text(p)) continue;
    if (j >= again->size() || (*again)[j] != p) __builtin_trap();
    ++j;
  }
  if (j != again->size()) __builtin_trap();
  return 0;
}
