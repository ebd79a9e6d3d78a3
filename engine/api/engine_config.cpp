#include "api/engine_config.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace wxr::api {

namespace {

std::string trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string port_path(const std::string& data_dir) { return data_dir + "/port"; }

}  // namespace

std::uint16_t read_port_file(const std::string& data_dir) {
  std::ifstream in(port_path(data_dir), std::ios::binary);
  if (!in) return 0;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string t = trim(ss.str());
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > 65535) return 0;
  return static_cast<std::uint16_t>(v);
}

void write_port_file(const std::string& data_dir, std::uint16_t port) {
  const std::string path = port_path(data_dir);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << port;
    if (!out.flush()) return;
  }
  (void)std::rename(tmp.c_str(), path.c_str());
}

std::expected<std::uint16_t, EngineError> config_port(const Json& config,
                                                      const std::string& data_dir) {
  if (const auto p = count_member(config, "port")) {
    if (*p > 65535) return std::unexpected(EngineError::invalid("port"));
    return static_cast<std::uint16_t>(*p);
  }
  return read_port_file(data_dir);
}

client::IpMode default_ip_mode(const Json& config) {
  if (config.is_object()) {
    const auto it = config.find("ipHideDefault");
    if (it != config.end() && it->is_string()) {
      if (auto m = client::parse_ip_mode(it->get_ref<const std::string&>())) return *m;
    }
  }
  return client::IpMode::Unverified;
}

std::expected<ClientConfig, EngineError> client_settings(const Json& config) {
  auto c = client::config_from_json(config.is_object() ? config.dump() : "{}");
  if (!c) return std::unexpected(EngineError::invalid(c.error().text));
  return std::move(*c);
}

}  // namespace wxr::api
