#include <gtest/gtest.h>

#include <string>

#include "base/base32.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace wxr {
namespace {

ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Hex, DecodesUnderEachCaseRule) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<Bytes> either, lower;
  };
  const Bytes af{0x0a, 0xff};
  const Case cases[] = {
      {"empty", "", Bytes{}, Bytes{}},
      {"lower", "0aff", af, af},
      {"upper", "0AFF", af, std::nullopt},
      {"mixed", "0aFf", af, std::nullopt},
      {"odd length", "0af", std::nullopt, std::nullopt},
      {"letter past f", "0g", std::nullopt, std::nullopt},
      {"sign", "+1", std::nullopt, std::nullopt},
      {"blank", "0 ", std::nullopt, std::nullopt},
      {"nul", std::string_view("0\0", 2), std::nullopt, std::nullopt},
      {"high byte", "0\xe0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_decode(c.text, HexCase::Either), c.either) << c.name;
    EXPECT_EQ(hex_decode(c.text, HexCase::Lower), c.lower) << c.name;
  }
}

TEST(Hex, FixedSizeTakesExactlyTwoDigitsPerByte) {
  EXPECT_EQ(hex_array<2>("0aff", HexCase::Lower), (ByteArray<2>{0x0a, 0xff}));
  EXPECT_EQ(hex_array<2>("0aff00", HexCase::Either), std::nullopt);
  EXPECT_EQ(hex_array<2>("0af", HexCase::Either), std::nullopt);
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string text = hex_lower(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(hex_decode(text, HexCase::Lower), all);
}

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

TEST(Utf8, StrictAndReplacingAgreeOnEachForm) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
    std::string replaced;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"2-byte", "\xC3\xA9", true, "\xC3\xA9"},
      {"3-byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"4-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"last code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"overlong 2-byte", "\xC0\xAF", false, fffd(2)},
      {"overlong 3-byte", "\xE0\x80\xAF", false, fffd(3)},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", false, fffd(4)},
      {"surrogate", "\xED\xA0\x80", false, fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd(4)},
      {"lone continuation", "a\x80z", false, "a" + fffd(1) + "z"},
      {"bad lead", "\xFF", false, fffd(1)},
      // A cut-off sequence is one maximal subpart: one replacement, not one a byte.
      {"truncated 3-byte", "\xE2\x82z", false, fffd(1) + "z"},
      {"truncated 4-byte", "\xF0\x9F\x98", false, fffd(1)},
      {"truncated then 4-byte", "\xF0\x9F\xF0\x9F\x98\x80", false, fffd(1) + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::valid(view(c.bytes)), c.valid) << c.name;
    EXPECT_EQ(utf8::replace_invalid(view(c.bytes)), c.replaced) << c.name;
    EXPECT_TRUE(utf8::valid(view(utf8::replace_invalid(view(c.bytes))))) << c.name;
  }
}

TEST(Utf8, StepGivesCodePointOrSubpartLength) {
  const auto step = [](std::string_view s) { return utf8::decode(view(s)); };
  EXPECT_EQ(step("\xF0\x9F\x98\x80").cp, U'\U0001F600');
  EXPECT_EQ(step("\xF0\x9F\x98\x80").len, 4u);
  EXPECT_EQ(step("\xE2\x82\xACx").cp, U'\u20AC');
  EXPECT_FALSE(step("\xE2\x82").ok);
  EXPECT_EQ(step("\xE2\x82").len, 2u);
  EXPECT_EQ(step("\xED\xA0\x80").len, 1u);
}

TEST(Base32, RoundTripsInEitherAlphabet) {
  struct Case {
    std::string_view alphabet;
    std::string_view plain, text;
  };
  const Case cases[] = {
      {base32::kRfc4648Lower, "", ""},
      {base32::kRfc4648Lower, "f", "my"},
      {base32::kRfc4648Lower, "foobar", "mzxw6ytboi"},
      {base32::kCrockford, "f", "CR"},
      {base32::kCrockford, "foobar", "CSQPYRK1E8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base32::encode(view(c.plain), c.alphabet), c.text) << c.text;
    const auto back = base32::decode(c.text, c.alphabet);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Each alphabet refuses the other's characters and the other case.
  EXPECT_FALSE(base32::decode("MZXQ", base32::kRfc4648Lower));
  EXPECT_FALSE(base32::decode("mzx=", base32::kRfc4648Lower));
  EXPECT_FALSE(base32::decode("01", base32::kRfc4648Lower));
  EXPECT_FALSE(base32::decode("cr", base32::kCrockford));
  EXPECT_FALSE(base32::decode("IL", base32::kCrockford));
}

}  // namespace
}  // namespace wxr
