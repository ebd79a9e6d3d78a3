// Device descriptions from the LAN: the WAN connection service and where its
// control URL leads, which must stay on the responder with a harmless path.
//
// Between inputs it keeps only the responder's address, a constant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::portmap;
  static const auto responder = *wxr::SocketAddr::parse("192.168.1.1:1900");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ctl = igd_control(text);
  if (!ctl) return 0;
  if (ctl->service_type.find("WANIPConnection") == std::string::npos &&
      ctl->service_type.find("WANPPPConnection") == std::string::npos) {
    std::abort();
  }
  if (ctl->service_type.find_first_of("\"<>&\r\n ") != std::string::npos) std::abort();
  const auto at = control_url(ctl->url, "192.168.1.1:5000", responder);
  if (!at) return 0;
  const auto host = wxr::SocketAddr::parse(at->host);
  if (!host || host->ip != responder.ip || !request_path_ok(at->path)) std::abort();
  const auto body =
      soap("AddPortMapping", ctl->service_type, add_port_mapping_args(5000, {192, 168, 1, 23}));
  (void)http_soap(at->path, at->host, ctl->service_type, "AddPortMapping", body);
  return 0;
}
