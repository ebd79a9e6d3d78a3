#include "transport/upnp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace wxr::portmap {
namespace {

constexpr std::size_t kMaxPath = 2048;
constexpr std::size_t kMaxServiceType = 256;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Service types are URNs; anything else could break the header or attribute
// it is written into.
bool urn_ok(std::string_view s) {
  return !s.empty() && s.size() <= kMaxServiceType && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '_' ||
           c == '-';
  });
}

bool in_v4(const std::uint8_t* o, std::uint8_t a, std::uint8_t b, int bits) {
  const std::uint32_t v =
      (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  const std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == net;
}

bool local_v4(const std::uint8_t* o) {
  return in_v4(o, 10, 0, 8) || in_v4(o, 172, 16, 12) || in_v4(o, 192, 168, 16) ||
         in_v4(o, 169, 254, 16) || in_v4(o, 127, 0, 8);
}

std::optional<Url> checked(std::optional<Url> u, const SocketAddr& responder) {
  if (!u || !control_host_ok(u->host, responder) || !request_path_ok(u->path)) {
    return std::nullopt;
  }
  return u;
}

}  // namespace

std::string_view ssdp_search() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

std::optional<std::string_view> ssdp_location(std::string_view answer) {
  while (!answer.empty()) {
    const auto eol = answer.find('\n');
    const std::string_view line = answer.substr(0, eol);
    answer = eol == std::string_view::npos ? std::string_view{} : answer.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(trim(line.substr(0, colon)), "location")) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::optional<Url> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  Url u;
  u.host = std::string(rest.substr(0, slash));
  if (u.host.find(':') == std::string::npos) u.host += ":80";
  u.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  return u;
}

std::optional<std::string_view> xml_value(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return trim(text.substr(from, end - from));
}

std::optional<Control> igd_control(std::string_view description) {
  constexpr std::string_view kService = "<service>";
  for (;;) {
    const auto next = description.find(kService);
    const std::string_view section = description.substr(0, next);
    const auto type = xml_value(section, "serviceType");
    if (type && (type->find("WANIPConnection") != std::string_view::npos ||
                 type->find("WANPPPConnection") != std::string_view::npos)) {
      const auto url = xml_value(section, "controlURL");
      if (!url || !urn_ok(*type)) return std::nullopt;
      return Control{std::string(*type), std::string(*url)};
    }
    if (next == std::string_view::npos) return std::nullopt;
    description.remove_prefix(next + kService.size());
  }
}

std::optional<Url> description_url(std::string_view location, const SocketAddr& responder) {
  return checked(split_url(location), responder);
}

std::optional<Url> control_url(std::string_view control, std::string_view description_host,
                               const SocketAddr& responder) {
  if (control.size() >= 7 && control.starts_with("http://")) {
    return checked(split_url(control), responder);
  }
  Url u{std::string(description_host),
        control.starts_with("/") ? std::string(control) : "/" + std::string(control)};
  return checked(std::move(u), responder);
}

bool control_host_ok(std::string_view host, const SocketAddr& responder) {
  const auto a = SocketAddr::parse(host);
  return a && a->family == responder.family &&
         std::equal(a->ip.begin(), a->ip.end(), responder.ip.begin()) && is_local_ip(*a);
}

bool is_local_ip(const SocketAddr& a) {
  if (a.is_v4()) return local_v4(a.ip.data());
  const SocketAddr v4 = a.unmapped();
  if (v4.is_v4()) return local_v4(v4.ip.data());
  static constexpr ByteArray<16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.ip == kLoopback || (a.ip[0] & 0xfe) == 0xfc ||
         (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80);
}

bool request_path_ok(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPath && path.front() == '/' &&
         std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string http_get(std::string_view path, std::string_view host) {
  std::string r = "GET ";
  r.append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  r.append("\r\nConnection: close\r\n\r\n");
  return r;
}

std::string http_soap(std::string_view path, std::string_view host, std::string_view service_type,
                      std::string_view action, std::string_view body) {
  std::string r = "POST ";
  r.append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  r.append("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"");
  r.append(service_type).append("#").append(action).append("\"\r\nContent-Length: ");
  r.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
  return r;
}

std::string soap(std::string_view action, std::string_view service_type, const SoapArgs& args) {
  std::string s =
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  s.append(action).append(" xmlns:u=\"").append(service_type).append("\">");
  for (const auto& [name, value] : args) {
    s.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
  }
  s.append("</u:").append(action).append("></s:Body></s:Envelope>");
  return s;
}

SoapArgs add_port_mapping_args(std::uint16_t port, const ByteArray<4>& local) {
  const std::string p = std::to_string(port);
  std::string ip = SocketAddr::v4(local, 0).to_string();
  ip.resize(ip.rfind(':'));
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", p},
          {"NewProtocol", "UDP"},
          {"NewInternalPort", p},
          {"NewInternalClient", ip},
          {"NewEnabled", "1"},
          {"NewPortMappingDescription", "Wexmor"},
          {"NewLeaseDuration", "3600"}};
}

bool http_ok(std::string_view r) {
  if (r.size() < 12 || !(r.starts_with("HTTP/1.1 200") || r.starts_with("HTTP/1.0 200"))) {
    return false;
  }
  return r.size() == 12 || r[12] == ' ' || r[12] == '\r' || r[12] == '\n';
}

std::optional<SocketAddr> external_ip(std::string_view response) {
  const auto v = xml_value(response, "NewExternalIPAddress");
  return v ? parse_ip(*v) : std::nullopt;
}

std::optional<SocketAddr> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  ByteArray<4> v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return SocketAddr::v4(v4, 0);
  ByteArray<16> v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return SocketAddr::v6(v6, 0);
  return std::nullopt;
}

}  // namespace wxr::portmap
