// The lenient base64 reader and the hand-written JSON string writer on arbitrary
// text: what unb64 reads must survive b64 and unb64 again, and js of well-formed
// UTF-8 must read back through the JSON reader as the same text.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "calls/util.h"
#include "messaging/text.h"

namespace {

using namespace wxr::calls;

bool well_formed(std::string_view s) {
  while (!s.empty()) {
    const auto d = wxr::text::decode(s);
    if (!d.ok) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = util::unb64(text)) {
    const std::string again = util::b64(*bytes);
    if (again.size() % 4 != 0 || util::unb64(again) != bytes) __builtin_trap();
  }

  const std::string quoted = util::js(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
  if (well_formed(text)) {
    const auto read = nlohmann::json::parse(quoted, nullptr, false);
    if (!read.is_string() || read.get<std::string>() != text) __builtin_trap();
  }

  (void)util::hash32(text);
  const wxr::ByteView in(data, size);
  if (size >= 96) (void)util::verify(in.first(32), in.subspan(96), in.subspan(32, 64));
  return 0;
}
