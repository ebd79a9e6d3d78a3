#include "transport/portmap.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "keys/crypto.h"
#include "transport/portmap_io.h"
#include "transport/udp.h"
#include "transport/upnp.h"

namespace wxr::portmap {
namespace {

bool in_v4(const SocketAddr& a, std::uint8_t b0, std::uint8_t b1, int bits) {
  const std::uint32_t v = (std::uint32_t{a.ip[0]} << 24) | (std::uint32_t{a.ip[1]} << 16) |
                          (std::uint32_t{a.ip[2]} << 8) | a.ip[3];
  const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  return (v & (~std::uint32_t{0} << (32 - bits))) == net;
}

bool private_v4(const SocketAddr& a) {
  return in_v4(a, 10, 0, 8) || in_v4(a, 172, 16, 12) || in_v4(a, 192, 168, 16);
}

bool public_v4(const SocketAddr& a) {
  return !(in_v4(a, 0, 0, 8) || private_v4(a) || in_v4(a, 127, 0, 8) || in_v4(a, 169, 254, 16) ||
           in_v4(a, 100, 64, 10) || in_v4(a, 224, 0, 3));
}

bool public_v6(const SocketAddr& a) {
  const auto& o = a.ip;
  const bool zero_head = std::all_of(o.begin(), o.begin() + 15, [](auto b) { return b == 0; });
  if (zero_head && (o[15] == 0 || o[15] == 1)) return false;  // :: and ::1
  if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return false;    // link-local
  if ((o[0] & 0xfe) == 0xfc) return false;                    // unique local
  return o[0] != 0xff;                                        // multicast
}

// Splits on runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<Ipv4> route_gateway(std::string_view line) {
  const auto f = fields(line);
  if (f.size() < 3 || f[1] != "00000000" || f[2].size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), v, 16);
  if (ec != std::errc() || end != f[2].data() + f[2].size() || v == 0) return std::nullopt;
  return Ipv4{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
              static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

void add_once(std::vector<Ipv4>& list, const Ipv4& g) {
  if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(g);
}

SocketAddr gateway_at(const Ipv4& g, const Env& env) { return SocketAddr::v4(g, env.gateway_port); }

runtime::Task<std::optional<Outcome>> try_pcp(const Env& env, const Ipv4& g, std::uint16_t port,
                                              const Ipv4& local, const Nonce& nonce) {
  const auto req = pcp_map_request(local, port, nonce);
  auto answer = co_await udp_exchange(gateway_at(g, env), Bytes(req.begin(), req.end()),
                                      env.exchange_timeout);
  if (!answer) co_return std::nullopt;
  const auto granted = pcp_parse_map(*answer, nonce);
  if (!granted || granted->port == 0 || granted->lifetime == 0) co_return std::nullopt;
  co_return decide(*granted);
}

runtime::Task<std::optional<Outcome>> try_natpmp(const Env& env, const Ipv4& g,
                                                 std::uint16_t port) {
  const auto ext_req = natpmp_external_request();
  auto ext_answer = co_await udp_exchange(gateway_at(g, env), Bytes(ext_req.begin(), ext_req.end()),
                                          env.exchange_timeout);
  if (!ext_answer) co_return std::nullopt;
  const auto external = natpmp_parse_external(*ext_answer);
  if (!external) co_return std::nullopt;
  const auto map_req = natpmp_map_request(port);
  auto map_answer = co_await udp_exchange(gateway_at(g, env), Bytes(map_req.begin(), map_req.end()),
                                          env.exchange_timeout);
  if (!map_answer) co_return std::nullopt;
  auto granted = natpmp_parse_map(*map_answer, port);
  if (!granted) co_return std::nullopt;
  granted->external = SocketAddr::v4(*external, granted->port);
  co_return decide(*granted);
}

runtime::Task<std::optional<std::string>> soap_call(const Env& env, const Url& at,
                                                    const Control& ctl, std::string_view action,
                                                    const SoapArgs& args) {
  const auto host = SocketAddr::parse(at.host);
  if (!host) co_return std::nullopt;
  const std::string body = soap(action, ctl.service_type, args);
  co_return co_await http(*host, http_soap(at.path, at.host, ctl.service_type, action, body),
                          env.http_timeout);
}

runtime::Task<Outcome> try_upnp(const Env& env, std::uint16_t port, const Ipv4& local,
                                const std::vector<Ipv4>& gateways) {
  const auto found = co_await ssdp_discover(local, env.ssdp_target, gateways, env.ssdp_timeout);
  if (!found) co_return Outcome{};
  const auto& [answer, responder] = *found;
  const auto location = ssdp_location(answer);
  if (!location) co_return Outcome{};
  const auto desc_at = description_url(*location, responder);
  if (!desc_at) co_return Outcome{};
  const auto desc_host = SocketAddr::parse(desc_at->host);
  const auto description =
      co_await http(*desc_host, http_get(desc_at->path, desc_at->host), env.http_timeout);
  if (!description) co_return Outcome{};
  const auto ctl = igd_control(*description);
  if (!ctl) co_return Outcome{};
  const auto ctl_at = control_url(ctl->url, desc_at->host, responder);
  if (!ctl_at) co_return Outcome{};
  const auto added =
      co_await soap_call(env, *ctl_at, *ctl, "AddPortMapping", add_port_mapping_args(port, local));
  if (!added || !http_ok(*added)) co_return Outcome{};
  const auto got = co_await soap_call(env, *ctl_at, *ctl, "GetExternalIPAddress", {});
  if (!got || !http_ok(*got)) co_return Outcome{};
  auto external = external_ip(*got);
  if (!external) co_return Outcome{};
  *external = external->unmapped();
  external->port = port;
  if (!is_public(*external)) co_return Outcome{};
  co_return Outcome{*external, kUpnpRefresh};
}

}  // namespace

std::optional<Ipv4> choose_local(const std::vector<SocketAddr>& candidates) {
  for (const auto& c : candidates) {
    if (c.is_v4() && private_v4(c)) return Ipv4{c.ip[0], c.ip[1], c.ip[2], c.ip[3]};
  }
  return std::nullopt;
}

std::vector<Ipv4> gateway_guess(const Ipv4& local, std::string_view route_text) {
  std::vector<Ipv4> out;
  while (!route_text.empty() && out.size() < kMaxGateways - 1) {
    const auto eol = route_text.find('\n');
    if (auto g = route_gateway(route_text.substr(0, eol))) add_once(out, *g);
    route_text = eol == std::string_view::npos ? std::string_view{} : route_text.substr(eol + 1);
  }
  add_once(out, Ipv4{local[0], local[1], local[2], 1});
  return out;
}

std::string read_route_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kMaxRouteFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool is_public(const SocketAddr& a) {
  const SocketAddr u = a.unmapped();
  return u.is_v4() ? public_v4(u) : public_v6(u);
}

Outcome decide(const Granted& g) {
  if (!is_public(g.external)) return {};
  SocketAddr at = g.external.unmapped();
  at.port = g.port;
  return {at, std::clamp(g.lifetime / 2, kMinRefresh, kMaxRefresh)};
}

std::uint32_t Backoff::after(const Outcome& o) {
  if (o.mapped) {
    retry_ = kFirstRetry;
    return o.refresh;
  }
  const std::uint32_t wait = retry_;
  retry_ = std::min(2 * retry_, kMaxRetry);
  return wait;
}

Env Env::system() {
  Env env;
  env.local_address = [](std::uint16_t port) { return choose_local(udp::local_candidates(port)); };
  return env;
}

const Nonce& PcpMapping::nonce_for(const Ipv4& local, std::uint16_t port) {
  if (!nonce_ || local != local_ || port != port_) {
    nonce_ = crypto::random_bytes<12>();
    local_ = local;
    port_ = port;
  }
  return *nonce_;
}

runtime::Task<Outcome> probe(const Env& env, std::uint16_t port, Ipv4 local, PcpMapping& pcp) {
  const auto gateways = gateway_guess(local, read_route_file(env.route_file));
  const Nonce nonce = pcp.nonce_for(local, port);
  for (const auto& g : gateways) {
    if (auto o = co_await try_pcp(env, g, port, local, nonce)) co_return *o;
    if (auto o = co_await try_natpmp(env, g, port)) co_return *o;
  }
  co_return co_await try_upnp(env, port, local, gateways);
}

namespace detail {
runtime::Task<bool> wait(const Env& env, const runtime::Notify& wake, std::uint32_t seconds) {
  if (env.on_wait) env.on_wait(seconds);
  co_return co_await wake.wait_for(env.second * seconds);
}
}  // namespace detail

}  // namespace wxr::portmap
