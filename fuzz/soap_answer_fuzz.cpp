// SOAP answers from the IGD: the status check and the external address, which must
// be a literal address that prints back the same way.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::portmap;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (http_ok(text) && !text.starts_with("HTTP/1.")) std::abort();
  const auto ip = external_ip(text);
  if (!ip) return 0;
  if (ip->port != 0) std::abort();
  std::string printed = ip->to_string();
  printed.resize(printed.rfind(':'));
  if (ip->is_v6()) printed = printed.substr(1, printed.size() - 2);
  if (parse_ip(printed) != ip) std::abort();
  return 0;
}
