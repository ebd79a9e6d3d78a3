// LiveInvite::decode on arbitrary text, and on the input written as an invite's hex
// form so that the structure checks are reached; the input is also made into a new
// invite's title. Whatever decodes must encode back to an invite that decodes to the
// same fields.
//
// Keeps nothing between inputs but the fixed host key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/wire.h"
#include "calls/live.h"
#include "messaging/text.h"

namespace {

using wxr::calls::live::LiveInvite;

void check(std::string_view text) {
  const auto inv = LiveInvite::decode(text);
  if (!inv) return;
  if (inv->title.size() > wxr::calls::live::kMaxTitle) __builtin_trap();
  const auto again = LiveInvite::decode(inv->encode());
  if (!again || again->body() != inv->body() || again->sig != inv->sig) __builtin_trap();
}

const wxr::crypto::Identity& host() {
  static const auto id = wxr::crypto::Identity::from_seed(wxr::Secret<32>{});
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  if (size <= 700) {
    check(std::string(wxr::calls::live::kPrefix) + wxr::hex_lower(wxr::ByteView(data, size)));
  }
  const auto made = LiveInvite::create(host(), text, size, {});
  if (made.invite.title.size() > wxr::calls::live::kMaxMadeTitle) __builtin_trap();
  const auto back = LiveInvite::decode(made.invite.encode());
  if (!back || back->title != made.invite.title) __builtin_trap();
  return 0;
}
