// SSDP answers from the LAN: the LOCATION header and the description address taken
// from it, which must be the responder itself with a path fit for a request line.
//
// Between inputs it keeps only the responder's address, a constant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "transport/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::portmap;
  static const auto responder = *wxr::SocketAddr::parse("192.168.1.1:1900");
  if (!wxr::utf8::valid(wxr::ByteView(data, size))) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto location = ssdp_location(text);
  if (!location) return 0;
  (void)split_url(*location);
  const auto url = description_url(*location, responder);
  if (!url) return 0;
  const auto host = wxr::SocketAddr::parse(url->host);
  if (!host || host->ip != responder.ip || !request_path_ok(url->path)) std::abort();
  (void)http_get(url->path, url->host);
  return 0;
}
