#pragma once
// The text pieces of UPnP IGD port mapping: the SSDP search, reading the SSDP
// answer and the device description, the HTTP requests and the SOAP bodies, and
// reading the SOAP answers. Pure functions. Everything they read comes from a
// device on the LAN and is untrusted: lookups are plain bounded searches, and
// whatever they hand back that ends up in a request is checked to be harmless there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/addr.h"

namespace wxr::portmap {

// The 137-byte M-SEARCH for an InternetGatewayDevice (MX 2).
[[nodiscard]] std::string_view ssdp_search();

// The value of the first header line whose name (before the first colon, trimmed)
// is "location" in any letter case, trimmed. Nothing when no line has it.
[[nodiscard]] std::optional<std::string_view> ssdp_location(std::string_view answer);

struct Url {
  std::string host;  // host:port text; ":80" added when the URL named no port
  std::string path;  // begins with "/"
  friend bool operator==(const Url&, const Url&) = default;
};
// "http://host[:port][/path]". Nothing for a shorter text or another scheme.
[[nodiscard]] std::optional<Url> split_url(std::string_view url);

// The text between the first <name> and the first </name> after it, trimmed. The
// name is matched exactly: attributes, letter case or a prefix make it miss.
[[nodiscard]] std::optional<std::string_view> xml_value(std::string_view text,
                                                        std::string_view name);

struct Control {
  std::string service_type;  // contains WANIPConnection or WANPPPConnection
  std::string url;           // the controlURL as written
  friend bool operator==(const Control&, const Control&) = default;
};
// The first <service> section of a description whose serviceType names a WAN IP or
// PPP connection decides: its type and controlURL, or nothing when it has no
// controlURL or a type that is not a plain URN (it goes into a header and an
// attribute unescaped).
[[nodiscard]] std::optional<Control> igd_control(std::string_view description);

// The description's address from an SSDP LOCATION value: split_url, and the host
// must pass control_host_ok for the responder and the path request_path_ok.
[[nodiscard]] std::optional<Url> description_url(std::string_view location,
                                                 const SocketAddr& responder);

// Where to post for a control URL found in the description fetched from
// `description_host`: an absolute "http://" URL is split; otherwise the path is the
// URL itself when it begins with "/", else "/" before it, on the description host.
// The host must pass control_host_ok for the responder and the path request_path_ok.
[[nodiscard]] std::optional<Url> control_url(std::string_view control,
                                             std::string_view description_host,
                                             const SocketAddr& responder);

// Whether the host:port text is a literal IP with a port, equal in family and
// address to the SSDP responder `responder` (ports are not compared), and a LAN
// address (is_local_ip).
[[nodiscard]] bool control_host_ok(std::string_view host, const SocketAddr& responder);

// IPv4 10/8, 172.16/12, 192.168/16, 169.254/16, 127/8; IPv6 ::1, fc00::/7, fe80::/10;
// IPv4-mapped IPv6 by its IPv4 part. The client engine's notion of a LAN address.
[[nodiscard]] bool is_local_ip(const SocketAddr& a);

// A path that can stand in a request line: "/" then printable ASCII without spaces,
// at most 2,048 bytes.
[[nodiscard]] bool request_path_ok(std::string_view path);

// The HTTP requests, CR LF line ends and the empty line after the headers.
[[nodiscard]] std::string http_get(std::string_view path, std::string_view host);
[[nodiscard]] std::string http_soap(std::string_view path, std::string_view host,
                                    std::string_view service_type, std::string_view action,
                                    std::string_view body);

using SoapArgs = std::vector<std::pair<std::string_view, std::string>>;
// The SOAP 1.1 envelope of one call, without any whitespace between elements.
// Values are not escaped: the callers pass digits, fixed words and addresses.
[[nodiscard]] std::string soap(std::string_view action, std::string_view service_type,
                               const SoapArgs& args);
// AddPortMapping for UDP `port` to `local` for 3,600 s, described as "Wexmor".
[[nodiscard]] SoapArgs add_port_mapping_args(std::uint16_t port, const ByteArray<4>& local);

// The response begins "HTTP/1.1 200" or "HTTP/1.0 200" and the status ends there.
[[nodiscard]] bool http_ok(std::string_view response);
// The NewExternalIPAddress of a GetExternalIPAddress answer as an IPv4 or IPv6
// address (port 0). Nothing when absent or not a literal address.
[[nodiscard]] std::optional<SocketAddr> external_ip(std::string_view response);

// A literal IPv4 or IPv6 address (no port, no brackets), port 0.
[[nodiscard]] std::optional<SocketAddr> parse_ip(std::string_view text);

}  // namespace wxr::portmap
