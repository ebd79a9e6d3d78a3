#pragma once
// Reading the text of a QR code from a PNG or JPEG picture, which may come from a
// peer: the picture is decoded (its size checked before any pixel buffer exists),
// turned into 8-bit gray, narrowed to 1,200 pixels with a triangle filter when
// wider, and scanned with zbar for QR codes only. Every failure is "no text".
// The steps are public for the benchmark; decode_qr is what callers use.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wxr::api {

inline constexpr std::uint32_t kMaxPictureSide = 16'384;
inline constexpr std::uint64_t kMaxPicturePixels = 40'000'000;
inline constexpr std::uint32_t kQrScanWidth = 1'200;

enum class PictureFormat : std::uint8_t { Png, Jpeg };

// 8-bit samples, rows top to bottom without padding; channels 1 (gray) or 3 (RGB).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 1;
  std::vector<std::uint8_t> pixels;
};

// Png for a name ending in ".png", Jpeg for ".jpg" or ".jpeg", compared without
// regard to case; nothing for any other name.
[[nodiscard]] std::optional<PictureFormat> picture_format(std::string_view path);

// The picture read from file (which stays open and the caller's). Nothing for a
// picture wider or taller than 16,384 pixels or above 40,000,000 pixels (refused
// from its header, before pixels are allocated), and for any decoder error; the
// decoders' error exits never end the process. Any thread.
[[nodiscard]] std::optional<Picture> decode_picture(std::FILE* file, PictureFormat format);

// The picture with one channel: gray as it is, RGB as the luma
// 0.2126 R + 0.7152 G + 0.0722 B, rounded.
[[nodiscard]] Picture to_gray(Picture picture);

// A gray picture resized to width x height with a triangle (linear) filter whose
// support widens with the reduction factor, so every source pixel counts. Either
// side 0 gives an empty picture.
[[nodiscard]] Picture resize_triangle(const Picture& gray, std::uint32_t width,
                                      std::uint32_t height);

// A gray picture wider than 1,200 pixels resized to 1,200 by height * 1200 / width
// (rounded down); a narrower one as it is.
[[nodiscard]] Picture fit_for_qr(Picture gray);

// The bytes of the first QR code zbar decodes in the gray picture, as UTF-8 text
// (invalid sequences replaced by U+FFFD); nothing when none decodes.
[[nodiscard]] std::optional<std::string> scan_qr(const Picture& gray);

// All of the above for the file at path; nothing on any failure.
[[nodiscard]] std::optional<std::string> decode_qr(const std::string& path);

}  // namespace wxr::api
