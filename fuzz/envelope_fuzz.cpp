// Envelope decoding of arbitrary bytes: anything that decodes must re-encode to
// bytes that decode to the same envelope, no longer than the input (minimal
// varints, ignored trailing bytes) except for the three-byte Unknown.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "messaging/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  auto env = Envelope::decode(ByteView(data, size));
  if (!env) {
    const auto e = env.error();
    if (e != WireError::Truncated && e != WireError::Malformed && e != WireError::Invalid) {
      std::abort();
    }
    return 0;
  }
  const Bytes again = Envelope::encode(*env);
  if (env->get<envelope::Unknown>() == nullptr && again.size() > size) std::abort();
  auto back = Envelope::decode(again);
  if (!back || !(*back == *env)) std::abort();
  if (Envelope::encode(*back) != again) std::abort();
  return 0;
}
