#include "api/qr_decode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "api/testing/qr_pictures.h"
#include "api/tests/engine_fixture.h"

namespace wxr::api {
namespace {

using testing::as_rgb;
using testing::qr_canvas;
using testing::read_text;
using testing::TempDir;
using testing::write_jpeg;
using testing::write_png;
using testing::write_text;

const std::string kText =
    "wexmor-recovery:1:abandon ability able about above absent \xC3\xA9t\xC3\xA9";

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  for (const char ch : bytes) {
    c ^= static_cast<std::uint8_t>(ch);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// An RGB PNG whose valid header claims width x height, followed by one empty IDAT.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  const auto chunk = [](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "") +
         chunk("IEND", "");
}

// A real JPEG with the frame header's height and width patched.
std::string jpeg_claiming(const std::string& jpeg, std::uint16_t width, std::uint16_t height) {
  std::string out = jpeg;
  const std::size_t sof = out.find("\xFF\xC0");
  if (sof == std::string::npos) return {};
  out[sof + 5] = static_cast<char>(height >> 8);
  out[sof + 6] = static_cast<char>(height);
  out[sof + 7] = static_cast<char>(width >> 8);
  out[sof + 8] = static_cast<char>(width);
  return out;
}

long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(DecodeQr, LargePicturesAreNarrowedAndDecoded) {
  TempDir t;
  const Picture big = qr_canvas(kText, 4000, 3000, 40);
  ASSERT_EQ(big.width, 4000u);
  const Picture fitted = fit_for_qr(big);
  EXPECT_EQ(fitted.width, 1200u);
  EXPECT_EQ(fitted.height, 900u);
  ASSERT_TRUE(write_png(t.sub("big.png"), as_rgb(big)));
  ASSERT_TRUE(write_jpeg(t.sub("big.jpg"), as_rgb(big)));
  // The extension's case, on smaller pictures.
  const Picture small = qr_canvas(kText, 600, 450, 6);
  ASSERT_TRUE(write_png(t.sub("SMALL.PNG"), small));
  ASSERT_TRUE(write_jpeg(t.sub("small.JPEG"), small));
  for (const char* name : {"big.png", "big.jpg", "SMALL.PNG", "small.JPEG"}) {
    EXPECT_EQ(decode_qr(t.sub(name)), kText) << name;
  }
  // Narrow and tall: used as it is.
  const Picture tall = qr_canvas("tall", 1200, 12000, 12);
  EXPECT_EQ(fit_for_qr(tall).pixels, tall.pixels);
  ASSERT_TRUE(write_png(t.sub("tall.png"), tall));
  EXPECT_EQ(decode_qr(t.sub("tall.png")), "tall");
}

TEST(DecodeQr, TheTriangleFilterAveragesEverySourcePixel) {
  // Columns alternating black and white, halved: a filter that does not widen would
  // see only one of each pair.
  Picture stripes{64, 4, 1, {}};
  for (std::uint32_t i = 0; i < 64 * 4; ++i) stripes.pixels.push_back(i % 2 ? 255 : 0);
  const Picture half = resize_triangle(stripes, 32, 4);
  ASSERT_EQ(half.pixels.size(), 32u * 4u);
  for (std::size_t i = 0; i < half.pixels.size(); ++i) {
    if (i % 32 == 0 || i % 32 == 31) continue;  // the edges weigh one side more
    EXPECT_NEAR(half.pixels[i], 128, 2) << i;
  }
  const Picture flat{4000, 30, 1, std::vector<std::uint8_t>(4000 * 30, 77)};
  const Picture small = fit_for_qr(flat);
  EXPECT_EQ(small.height, 9u);
  EXPECT_EQ(small.pixels, std::vector<std::uint8_t>(1200 * 9, 77));
  EXPECT_TRUE(fit_for_qr(Picture{2401, 1, 1, std::vector<std::uint8_t>(2401, 0)}).pixels.empty());
  const Picture rgb{1, 2, 3, {255, 0, 0, 10, 20, 30}};
  EXPECT_EQ(to_gray(rgb).pixels, (std::vector<std::uint8_t>{54, 19}));
}

TEST(DecodeQr, AnythingElseGivesNothing) {
  TempDir t;
  const Picture small = qr_canvas("small", 300, 300, 6);
  ASSERT_TRUE(write_png(t.sub("ok.png"), small));
  ASSERT_TRUE(write_jpeg(t.sub("ok.jpg"), as_rgb(small)));
  ASSERT_EQ(decode_qr(t.sub("ok.png")), "small");
  const std::string png = read_text(t.sub("ok.png"));
  const std::string jpg = read_text(t.sub("ok.jpg"));
  ASSERT_TRUE(write_png(t.sub("blank.png"), qr_canvas("", 500, 400, 0)));
  std::filesystem::copy_file(t.sub("ok.png"), t.sub("ok.gif"));
  struct Case {
    const char* name;
    std::string bytes;  // written first unless empty
  };
  const Case cases[] = {
      {"blank.png", ""},
      {"ok.gif", ""},
      {"missing.png", ""},
      {"text.png", "just some text, no picture"},
      {"cut.png", png.substr(0, png.size() / 2)},
      {"cut.jpg", jpg.substr(0, 200)},
      {"png.jpg", png},
      {"huge.png", png_claiming(20'000, 20'000)},
      {"wide.png", png_claiming(16'385, 10)},
      {"many.png", png_claiming(10'000, 5'000)},
      {"zero.png", png_claiming(0, 10)},
      {"huge.jpg", jpeg_claiming(jpg, 20'000, 20'000)},
      {"many.jpg", jpeg_claiming(jpg, 10'000, 5'000)},
  };
  const long before = max_rss_kib();
  for (const Case& c : cases) {
    if (!c.bytes.empty()) write_text(t.sub(c.name), c.bytes);
    EXPECT_EQ(decode_qr(t.sub(c.name)), std::nullopt) << c.name;
  }
  // Each refused header would have needed at least 150 MB of pixels.
  EXPECT_LT(max_rss_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace wxr::api
