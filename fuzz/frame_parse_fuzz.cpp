// Parses arbitrary payloads as frames; whatever parses must encode and parse back
// to the same frames (Padding and Unknown excepted, they keep no body).
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>

#include "transport/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frames = wxr::Frame::parse_all(wxr::ByteView(data, size));
  if (!frames) return 0;
  std::vector<wxr::Frame> kept;
  for (const auto& f : *frames) {
    if (!f.is<wxr::Frame::Padding>() && !f.is<wxr::Frame::Unknown>()) kept.push_back(f);
  }
  wxr::Bytes out;
  for (const auto& f : kept) wxr::Frame::encode(f, out);
  auto back = wxr::Frame::parse_all(out);
  if (!back || *back != kept) __builtin_trap();
  return 0;
}
