#include "calls/score.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "calls/plan.h"

namespace wxr::calls::score {
namespace {

using Json = nlohmann::json;

// A non-finite number (only a built value can hold one) counts as absent, so that
// no infinity reaches a capacity or a plan's text.
std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

double number_or(const Json& obj, const char* key, double fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return number(*it).value_or(fallback);
}

bool flag(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Nat Nat::parse(std::string_view text) {
  if (text == "open") return Open;
  if (text == "cone") return Cone;
  return Symmetric;
}

NodeMetrics NodeMetrics::from_json(const Json& v) {
  NodeMetrics m;
  if (!v.is_object()) return m;
  if (const auto it = v.find("coord"); it != v.end() && it->is_array() && it->size() >= 2) {
    const auto x = number((*it)[0]);
    const auto y = number((*it)[1]);
    if (x && y) m.coord = std::pair{*x, *y};
  }
  m.upload_kbps = number_or(v, "uploadKbps", 0);
  m.download_kbps = number_or(v, "downloadKbps", 0);
  m.battery = number_or(v, "battery", 0);
  m.cpu_free = number_or(v, "cpuFree", 0);
  m.rtt_ms = number_or(v, "rttMs", 0);
  m.charging = flag(v, "charging");
  m.desktop = flag(v, "desktop");
  m.metered = flag(v, "metered");
  m.relay_off = flag(v, "relayOff");
  if (const auto it = v.find("nat"); it != v.end() && it->is_string()) {
    m.nat = Nat::parse(it->get_ref<const std::string&>());
  }
  return m;
}

NodeMetrics NodeMetrics::fallback() {
  NodeMetrics m;
  m.upload_kbps = 1000;
  m.download_kbps = 5000;
  m.battery = 0.5;
  m.cpu_free = 0.5;
  m.rtt_ms = 200;
  return m;
}

double capacity(const NodeMetrics& m, const plan::PlanOptions& o) {
  if (m.metered || m.relay_off || m.nat == Nat::Symmetric) return 0;
  if (m.battery < 0.25 && !m.charging) return 0;
  if (m.cpu_free < 0.25) return 0;
  const double bandwidth =
      std::floor((m.upload_kbps * o.upload_share - o.upward_kbps) / o.per_child_kbps);
  const double processor =
      std::max(1.0, std::floor(std::min(m.cpu_free * 1.5, 1.0) * o.fanout_cap));
  const double fanout = std::min(o.fanout_cap, processor);
  const double c = std::min(bandwidth, fanout);
  // Written so that a bandwidth limit that is not a number (0 ÷ 0 with a zero
  // perChildKbps) gives 0 as well.
  return c > 0 ? c : 0;
}

double score(const NodeMetrics& m, const plan::PlanOptions& o) {
  double c = capacity(m, o);
  if (c == 0) return 0;
  if (m.nat != Nat::Open) c *= 0.8;
  if (!m.charging) c *= m.battery * 0.6 + 0.4;
  double s = (1 / (m.rtt_ms / 150 + 1)) * ((m.cpu_free * 0.5 + 0.5) * c);
  if (m.desktop) s *= 1.5;
  return s;
}

}  // namespace wxr::calls::score
