// Invite::from_link on arbitrary text, and on the same bytes turned into a link
// with a correct checksum so that the structure parser is reached. Whatever
// parses must write back the same bytes.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base32.h"
#include "keys/blake3.h"
#include "keys/invite.h"

namespace {

void check(std::string_view link) {
  const auto inv = wxr::invite::Invite::from_link(link);
  if (!inv) return;
  const auto again = wxr::invite::Invite::from_link(inv->to_link());
  if (!again || again->to_bytes() != inv->to_bytes()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));

  wxr::Bytes body(data, data + size);
  const auto sum = wxr::blake3::hash(body);
  body.insert(body.end(), sum.begin(), sum.begin() + wxr::invite::kChecksumLen);
  check(std::string(wxr::invite::kLinkPrefix) +
        wxr::base32::encode(body, wxr::base32::kRfc4648Lower));
  return 0;
}
