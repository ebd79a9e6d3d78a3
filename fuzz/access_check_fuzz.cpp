// Command names and URLs come from the page: the access check and the opener's scope
// must answer for any bytes, and a refusal must quote the name exactly.
//
// Keeps nothing between inputs: the grant table is constant.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/config/acl.h"
#include "desktop/config/opener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool local = size && (data[0] & 1);
  auto got = wxr::config::check_access(text, {"main", "main", local});
  if (!got && got.error() != "Command " + std::string(text) + " not allowed by ACL") std::abort();
  if (got && got->grant && !local) std::abort();
  auto url = wxr::config::check_open_url(text);
  if (url &&
      !(text.starts_with("https://") || text.starts_with("http://") ||
        text.starts_with("mailto:") || text.starts_with("tel:") ||
        text.starts_with("ms-settings:") || text.starts_with("x-apple.systempreferences:"))) {
    std::abort();
  }
  return 0;
}
