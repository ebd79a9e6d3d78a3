#pragma once
#include <string_view>

namespace wxr::config {

// True when `text` matches `pattern`, in which "*" stands for any run of characters
// (the empty run included) and every other character for itself, case included.
// Linear in the product of the lengths at worst; never recurses.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace wxr::config
