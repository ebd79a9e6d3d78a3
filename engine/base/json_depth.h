#pragma once
// How deep the arrays and objects of a JSON text nest, found by one pass over the
// characters. The JSON library parses without recursion but copies, compares and
// writes values recursively, so a text from outside is measured before it is
// parsed: a value 100,000 levels deep would overflow the stack later.
#include <cstddef>
#include <string_view>

namespace wxr::json_depth {

// The deepest nesting any reader of outside JSON accepts; "[]" is one level.
inline constexpr std::size_t kMax = 64;

// The message every such reader gives for a deeper text.
inline constexpr std::string_view kTooDeep = "JSON nested deeper than 64 levels";

// False when some array or object of text lies more than max levels deep. Brackets
// inside strings do not count. Says nothing else about the text: a text that is not
// JSON may pass. Linear in the text's length, no allocation, any thread.
[[nodiscard]] constexpr bool within(std::string_view text, std::size_t max = kMax) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace wxr::json_depth
