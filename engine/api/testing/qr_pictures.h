#pragma once
// Pictures for the QR tests and benchmarks: a code drawn by libqrencode onto a
// white canvas of any size, written as PNG (libpng) or JPEG (libjpeg-turbo).
// Test code: failures give false or an empty picture, never an exception.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <qrencode.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/qr_decode.h"

namespace wxr::api::testing {

// A white gray canvas of width x height with the QR code of text centred on it,
// module pixels square per module (0 for no code at all).
inline Picture qr_canvas(const std::string& text, std::uint32_t width, std::uint32_t height,
                         std::uint32_t module) {
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = 1;
  p.pixels.assign(std::size_t{width} * height, 255);
  if (module == 0) return p;
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (code == nullptr) return {};
  const std::uint32_t side = static_cast<std::uint32_t>(code->width) * module;
  if (side > width || side > height) {
    QRcode_free(code);
    return {};
  }
  const std::uint32_t x0 = (width - side) / 2, y0 = (height - side) / 2;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::size_t m =
          std::size_t{y / module} * static_cast<std::size_t>(code->width) + x / module;
      if (code->data[m] & 1) p.pixels[std::size_t{y0 + y} * width + x0 + x] = 0;
    }
  }
  QRcode_free(code);
  return p;
}

// The gray picture as RGB, for writing colour files.
inline Picture as_rgb(const Picture& gray) {
  Picture p{gray.width, gray.height, 3, std::vector<std::uint8_t>(gray.pixels.size() * 3)};
  for (std::size_t i = 0; i < gray.pixels.size(); ++i) {
    p.pixels[3 * i] = p.pixels[3 * i + 1] = p.pixels[3 * i + 2] = gray.pixels[i];
  }
  return p;
}

inline bool write_png(const std::string& path, const Picture& p) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr;
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, p.width, p.height, 8,
                 p.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{p.width} * p.channels;
    for (std::uint32_t y = 0; y < p.height; ++y) {
      png_write_row(png, p.pixels.data() + std::size_t{y} * stride);
    }
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0 && ok;
}

inline bool write_jpeg(const std::string& path, const Picture& p, int quality = 90) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = p.width;
  c.image_height = p.height;
  c.input_components = p.channels;
  c.in_color_space = p.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = std::size_t{p.width} * p.channels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(p.pixels.data()) + c.next_scanline * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

}  // namespace wxr::api::testing
