#include "api/qr_decode.h"

#include <fcntl.h>
#include <unistd.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <zbar.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>

#include "api/input_file.h"
#include "params/params.h"

namespace wxr::api {

namespace {

bool size_allowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

void size_picture(Picture& out, std::uint32_t width, std::uint32_t height, int channels) {
  out.width = width;
  out.height = height;
  out.channels = static_cast<std::uint8_t>(channels);
  out.pixels.assign(std::size_t{width} * height * static_cast<std::size_t>(channels), 0);
}

// ---- PNG ----

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// libpng leaves through longjmp on any error, so this frame holds nothing that
// needs destroying; the buffers are the caller's.
bool png_read_into(png_structp png, png_infop info, std::FILE* file, Picture& out,
                   std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!size_allowed(width, height)) return false;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  if ((channels != 1 && channels != 3) ||
      png_get_rowbytes(png, info) != std::size_t{width} * static_cast<std::size_t>(channels)) {
    return false;
  }
  size_picture(out, width, height, channels);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = out.pixels.data() + std::size_t{y} * width * static_cast<std::size_t>(channels);
  }
  png_read_image(png, rows.data());
  return true;
}

std::optional<Picture> decode_png(std::FILE* file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  Picture out;
  std::vector<png_bytep> rows;
  const bool ok = info != nullptr && png_read_into(png, info, file, out, rows);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

// ---- JPEG ----

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1);
}
void jpeg_quiet_message(j_common_ptr, int) {}
void jpeg_quiet_output(j_common_ptr) {}

// As png_read_into: libjpeg's error exit jumps back here.
bool jpeg_read_into(jpeg_decompress_struct& jpeg, JpegErrors& errors, std::FILE* file,
                    Picture& out) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, file);
  (void)jpeg_read_header(&jpeg, TRUE);
  if (!size_allowed(jpeg.image_width, jpeg.image_height)) return false;
  jpeg.out_color_space = jpeg.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  (void)jpeg_start_decompress(&jpeg);
  const int channels = jpeg.output_components;
  if ((channels != 1 && channels != 3) || !size_allowed(jpeg.output_width, jpeg.output_height)) {
    return false;
  }
  size_picture(out, jpeg.output_width, jpeg.output_height, channels);
  const std::size_t stride = std::size_t{out.width} * static_cast<std::size_t>(channels);
  while (jpeg.output_scanline < jpeg.output_height) {
    JSAMPROW row = out.pixels.data() + std::size_t{jpeg.output_scanline} * stride;
    if (jpeg_read_scanlines(&jpeg, &row, 1) != 1) return false;
  }
  return true;
}

std::optional<Picture> decode_jpeg(std::FILE* file) {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_quiet_message;
  errors.mgr.output_message = jpeg_quiet_output;
  Picture out;
  const bool ok = jpeg_read_into(jpeg, errors, file, out);
  jpeg_destroy_decompress(&jpeg);
  if (!ok) return std::nullopt;
  return out;
}

// ---- Resizing ----

// The source taps of every output position along one axis: first index, count and
// normalised weights (count of them, from offset).
struct Taps {
  std::vector<std::uint32_t> first, count, offset;
  std::vector<float> weight;
};

Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(ratio, 1.0);  // the support widens when shrinking
  for (std::uint32_t x = 0; x < dst; ++x) {
    const double center = (x + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(center - scale));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + scale));
    const std::uint32_t left = static_cast<std::uint32_t>(std::max<std::int64_t>(lo, 0));
    const std::uint32_t right = static_cast<std::uint32_t>(std::min<std::int64_t>(hi, src));
    const std::size_t at = t.weight.size();
    double sum = 0;
    for (std::uint32_t i = left; i < right; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - center) / scale));
      t.weight.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // cannot happen for center inside the source; nearest as a guard
      t.weight.resize(at);
      t.weight.push_back(1.0f);
      t.first.push_back(std::min(static_cast<std::uint32_t>(center), src - 1));
    } else {
      for (std::size_t k = at; k < t.weight.size(); ++k) {
        t.weight[k] = static_cast<float>(t.weight[k] / sum);
      }
      t.first.push_back(left);
    }
    t.offset.push_back(static_cast<std::uint32_t>(at));
    t.count.push_back(static_cast<std::uint32_t>(t.weight.size() - at));
  }
  return t;
}

std::uint8_t to_sample(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// ---- zbar ----

struct ScannerFree {
  void operator()(zbar::zbar_image_scanner_t* s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct ImageFree {
  void operator()(zbar::zbar_image_t* i) const { zbar::zbar_image_destroy(i); }
};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<PictureFormat> picture_format(std::string_view path) {
  const auto ends_with = [path](std::string_view ext) {
    if (path.size() < ext.size()) return false;
    const std::string_view tail = path.substr(path.size() - ext.size());
    return std::equal(tail.begin(), tail.end(), ext.begin(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
  };
  if (ends_with(".png")) return PictureFormat::Png;
  if (ends_with(".jpg") || ends_with(".jpeg")) return PictureFormat::Jpeg;
  return std::nullopt;
}

std::optional<Picture> decode_picture(std::FILE* file, PictureFormat format) {
  return format == PictureFormat::Png ? decode_png(file) : decode_jpeg(file);
}

Picture to_gray(Picture picture) {
  if (picture.channels == 1) return picture;
  Picture gray;
  gray.width = picture.width;
  gray.height = picture.height;
  const std::size_t n = std::size_t{picture.width} * picture.height;
  gray.pixels.resize(n);
  const std::uint8_t* p = picture.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    gray.pixels[i] =
        static_cast<std::uint8_t>((2126u * p[0] + 7152u * p[1] + 722u * p[2] + 5000u) / 10000u);
  }
  return gray;
}

Picture resize_triangle(const Picture& gray, std::uint32_t width, std::uint32_t height) {
  Picture out;
  if (width == 0 || height == 0 || gray.width == 0 || gray.height == 0) return out;
  const Taps across = triangle_taps(gray.width, width);
  const Taps down = triangle_taps(gray.height, height);
  // Rows first, into floats of the new width; then columns, row by row.
  std::vector<float> mid(std::size_t{width} * gray.height);
  for (std::uint32_t y = 0; y < gray.height; ++y) {
    const std::uint8_t* src = gray.pixels.data() + std::size_t{y} * gray.width;
    float* dst = mid.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = across.weight.data() + across.offset[x];
      const std::uint8_t* s = src + across.first[x];
      float v = 0;
      for (std::uint32_t k = 0; k < across.count[x]; ++k) v += w[k] * s[k];
      dst[x] = v;
    }
  }
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height);
  std::vector<float> row(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float w = down.weight[down.offset[y] + k];
      const float* s = mid.data() + std::size_t{down.first[y] + k} * width;
      for (std::uint32_t x = 0; x < width; ++x) row[x] += w * s[x];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) dst[x] = to_sample(row[x]);
  }
  return out;
}

Picture fit_for_qr(Picture gray) {
  if (gray.width <= kQrScanWidth) return gray;
  const auto height =
      static_cast<std::uint32_t>(std::uint64_t{gray.height} * kQrScanWidth / gray.width);
  return resize_triangle(gray, kQrScanWidth, height);
}

std::optional<std::string> scan_qr(const Picture& gray) {
  if (gray.width == 0 || gray.height == 0 || gray.channels != 1 ||
      gray.pixels.size() != std::size_t{gray.width} * gray.height) {
    return std::nullopt;
  }
  const std::unique_ptr<zbar::zbar_image_scanner_t, ScannerFree> scanner(
      zbar::zbar_image_scanner_create());
  const std::unique_ptr<zbar::zbar_image_t, ImageFree> image(zbar::zbar_image_create());
  if (!scanner || !image) return std::nullopt;
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // Binary keeps zbar from guessing a text encoding; the bytes are ours to convert.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), gray.width, gray.height);
  // zbar only reads the pixels during the scan; they stay ours.
  zbar::zbar_image_set_data(image.get(), gray.pixels.data(), gray.pixels.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return std::nullopt;
  const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image.get());
  if (symbol == nullptr) return std::nullopt;
  const char* data = zbar::zbar_symbol_get_data(symbol);
  const unsigned len = zbar::zbar_symbol_get_data_length(symbol);
  return utf8_text({reinterpret_cast<const std::uint8_t*>(data), data ? len : 0});
}

std::optional<std::string> decode_qr(const std::string& path) {
  const auto format = picture_format(path);
  if (!format) return std::nullopt;
  std::optional<Picture> picture;
  {
    // Opened as a regular file first: a named pipe would hold fopen forever.
    auto input = InputFile::open(path, std::numeric_limits<std::uint64_t>::max());
    if (!input) return std::nullopt;
    const int fd = ::fcntl(input->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "rb"));
    if (!file) {
      ::close(fd);
      return std::nullopt;
    }
    picture = decode_picture(file.get(), *format);
  }
  if (!picture) return std::nullopt;
  return scan_qr(fit_for_qr(to_gray(std::move(*picture))));
}

}  // namespace wxr::api
