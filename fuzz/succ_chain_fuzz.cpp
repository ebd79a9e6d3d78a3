// Succession chains and stages from arbitrary JSON: the input read as a certificate
// list (or an object holding "a", "b", "c", "s" and "m"), verified, compared and
// written back; and read as a stage body, parsed and verified against that chain.
// A certificate written back must read as itself, and a chain compares equal to
// itself.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "calls/chain.h"
#include "calls/stage.h"
#include "calls/util.h"

namespace {

using namespace wxr::calls;
using Json = nlohmann::json;

const util::Identity& root() {
  static const util::Identity id = util::Identity::from_seed(wxr::Bytes(32, 1));
  return id;
}

std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void check_chain(const std::vector<chain::SuccCert>& c, std::string_view meeting) {
  for (const auto& cert : c) {
    const auto again = chain::SuccCert::from_json(Json::parse(cert.to_json(), nullptr, false));
    if (!again || again->to_json() != cert.to_json()) __builtin_trap();
  }
  (void)chain::verify_chain(c, meeting, root().public_key());
  if (chain::compare_chains(c, c) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)stage::parse_body(input);
  const Json doc = Json::parse(input, nullptr, false);
  if (doc.is_discarded()) return 0;

  const std::string meeting = doc.is_object() ? text_of(doc, "m") : "m";
  const auto a = chain::chain_json(doc.is_object() ? doc.value("a", Json()) : doc);
  const auto b = chain::chain_json(doc.is_object() ? doc.value("b", Json()) : Json::array());
  if (a) check_chain(*a, meeting);
  if (b) check_chain(*b, meeting);
  if (a && b) (void)chain::compare_chains(*a, *b);

  const std::string body = doc.is_object() ? text_of(doc, "c") : std::string(input);
  const std::string sig = text_of(doc, "s");
  const auto signer = util::unb64(text_of(doc, "k"));
  (void)stage::verify_stage(
      body, sig, meeting, root().public_key(),
      a ? std::span<const chain::SuccCert>(*a) : std::span<const chain::SuccCert>());
  if (signer) (void)stage::verify_stage(body, sig, meeting, root().public_key(), {}, *signer);
  return 0;
}
