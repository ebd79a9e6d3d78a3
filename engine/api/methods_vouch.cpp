#include "api/methods_vouch.h"

#include "api/engine.h"
#include "api/methods_conv.h"
#include "base/wire.h"
#include "keys/attest.h"

namespace wxr::api {

namespace {

}  // namespace

Answer vouch_create(Engine& e, const Json& p) {
  auto subject = conv::hex_param<32>(p, "subject");
  if (!subject) return std::unexpected(subject.error());
  const std::uint64_t now_s = e.now_ms() / 1000;
  const auto a = e.call([s = *subject, now_s](Client& c, std::uint64_t) {
    return attest::Attestation::create(c.identity(), s, now_s).encode();
  });
  return Json{{"a", hex_lower(a)}};
}

Answer vouch_check(Engine& e, const Json& p) {
  auto text = str_param(p, "a");
  if (!text) return std::unexpected(text.error());
  auto bytes = unhex_vec(*text);
  if (!bytes) return std::unexpected(bytes.error());
  const std::optional<attest::Attestation> a = attest::Attestation::decode(*bytes);
  if (!a) return std::unexpected(EngineError::coded("BAD", "malformed"));
  auto from = conv::hex_param<32>(p, "from");
  if (!from) return std::unexpected(from.error());
  const bool trusted = flag_off(p, "voucherVerified");
  return Json{{"counts", a->counts_for_me(e.now_ms() / 1000, *from, trusted)},
              {"voucher", hex_lower(a->attester)},
              {"subject", hex_lower(a->subject)},
              {"ts", a->time}};
}

}  // namespace wxr::api
