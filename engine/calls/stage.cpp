#include "calls/stage.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "calls/util.h"

namespace wxr::calls::stage {
namespace {

using Json = nlohmann::json;

// A whole number of 0 or more: an unsigned integer, or a float without a fraction
// (saturating above the 64-bit range).
std::optional<std::uint64_t> whole(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (!j.is_number_float()) return std::nullopt;
  const double d = j.get<double>();
  if (!(d >= 0) || d != std::trunc(d)) return std::nullopt;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::optional<StageEntry> entry(const Json& j) {
  if (!j.is_array() || j.size() < 3 || !j[0].is_string() || !j[2].is_string()) {
    return std::nullopt;
  }
  const auto n = whole(j[1]);
  if (!n) return std::nullopt;
  return StageEntry{j[0].get<std::string>(), *n, j[2].get<std::string>()};
}

std::optional<std::vector<StageEntry>> entries(const Json& j) {
  if (!j.is_array() || j.size() > kMaxEntries) return std::nullopt;
  std::vector<StageEntry> out;
  for (const auto& e : j) {
    auto one = entry(e);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

std::optional<std::vector<std::string>> removed(const Json& j) {
  if (!j.is_array() || j.size() > kMaxEntries) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

const std::string* text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The key the stage must be signed with, or nothing when the chain does not verify
// or does not authorise h.
std::optional<Bytes> stage_key(const StageBody& st, std::string_view meeting_id, ByteView root_key,
                               std::span<const chain::SuccCert> chain,
                               std::optional<ByteView> signer) {
  if (signer) return Bytes(signer->begin(), signer->end());
  if (chain.empty()) return Bytes(root_key.begin(), root_key.end());
  auto verified = chain::verify_chain(chain, meeting_id, root_key);
  if (!verified) return std::nullopt;
  const auto it = verified->authorised.find(st.h);
  if (it == verified->authorised.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace

std::optional<StageBody> parse_body(std::string_view body) {
  const Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  StageBody out;
  const auto p = doc.find("p");
  if (p == doc.end()) return std::nullopt;
  auto ps = entries(*p);
  if (!ps) return std::nullopt;
  out.p = std::move(*ps);
  if (const auto r = doc.find("r"); r != doc.end()) {
    auto rs = removed(*r);
    if (!rs) return std::nullopt;
    out.r = std::move(*rs);
  }
  const std::string* m = text(doc, "m");
  const std::string* h = text(doc, "h");
  const auto v = doc.find("v");
  if (!m || !h || v == doc.end()) return std::nullopt;
  const auto vn = whole(*v);
  if (!vn) return std::nullopt;
  out.m = *m;
  out.h = *h;
  out.v = *vn;
  return out;
}

std::optional<StageBody> verify_stage(std::string_view body, std::string_view sig,
                                      std::string_view meeting_id, ByteView root_key,
                                      std::span<const chain::SuccCert> chain,
                                      std::optional<ByteView> signer) {
  auto st = parse_body(body);
  if (!st || st->m != meeting_id) return std::nullopt;
  const auto key = stage_key(*st, meeting_id, root_key, chain, signer);
  if (!key) return std::nullopt;
  const auto sig_bytes = util::unb64(sig);
  if (!sig_bytes) return std::nullopt;
  Bytes msg(kLabel.begin(), kLabel.end());
  msg.insert(msg.end(), body.begin(), body.end());
  if (!util::verify(*key, msg, *sig_bytes)) return std::nullopt;
  return st;
}

}  // namespace wxr::calls::stage
