// Names announced by peers over arbitrary bytes: the cleaned name is well-formed
// UTF-8 of at most 64 characters without control characters, and cleaning it again
// changes nothing.
#include <cstdlib>
#include <string_view>

#include "client/views.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = client::clean_name(text);
  if (!store::is_utf8(as_bytes(name))) std::abort();
  if (client::clean_name(name) != name) std::abort();
  if (client::first_chars(name, client::kMaxNameChars) != name) std::abort();
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) std::abort();
  }
  const std::string own = client::first_chars(text, client::kMaxNameChars);
  if (!store::is_utf8(as_bytes(own)) || own.size() > 4 * client::kMaxNameChars) std::abort();
  return 0;
}
