// QR decoding of arbitrary picture bytes (PNG when they begin with its signature,
// else JPEG): never crashes or ends the process on a decoder error, refuses
// oversized pictures from their header, and any text it finds is valid UTF-8.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/qr_decode.h"
#include "params/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::api;
  if (size == 0) return 0;
  const bool png = size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
  std::FILE* f = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  auto picture = decode_picture(f, png ? PictureFormat::Png : PictureFormat::Jpeg);
  std::fclose(f);
  if (!picture) return 0;
  if (picture->width > kMaxPictureSide || picture->height > kMaxPictureSide ||
      std::uint64_t{picture->width} * picture->height > kMaxPicturePixels ||
      picture->pixels.size() != std::size_t{picture->width} * picture->height * picture->channels) {
    __builtin_trap();
  }
  const auto text = scan_qr(fit_for_qr(to_gray(std::move(*picture))));
  if (text && utf8_text(wxr::as_bytes(*text)) != *text) __builtin_trap();
  return 0;
}
