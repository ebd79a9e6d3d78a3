// Mailbox messages from arbitrary bytes: decoding never crashes, what decodes
// encodes to bytes that decode to the same message, and signature checks on
// whatever decoded are safe to run.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "messaging/mailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::mailbox;
  auto msg = MbMsg::decode(wxr::ByteView(data, size));
  if (!msg) {
    if (msg.error() != MbError::Truncated && msg.error() != MbError::Malformed &&
        msg.error() != MbError::OverLimit && msg.error() != MbError::UnknownKind &&
        msg.error() != MbError::TrailingBytes) {
      __builtin_trap();
    }
    return 0;
  }
  const wxr::Bytes again = msg->encode();
  if (again.size() > size) __builtin_trap();  // only varints can shrink, never grow
  auto back = MbMsg::decode(again);
  if (!back || !(*back == *msg)) __builtin_trap();
  (void)verify_request(*msg);
  return 0;
}
