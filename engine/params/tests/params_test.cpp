#include "params/params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wxr::api {
namespace {

std::string err(const EngineError& e) { return e.shown(); }

TEST(EngineParams, StrParamNeedsAnObjectWithAStringMember) {
  EXPECT_EQ(*str_param(Json::parse(R"({"conv":"ab"})"), "conv"), "ab");
  for (const char* params : {R"({"conv":5})", R"({"conv":null})", "{}", "[]", R"("conv")"}) {
    auto r = str_param(Json::parse(params), "conv");
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(err(r.error()), "invalid argument: missing conv") << params;
  }
}

TEST(EngineParams, FixedLengthHex) {
  const std::string d32 = "00112233445566778899AABBCCDDEEFF";
  auto ok = unhex<16>(d32);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[10], 0xAA);
  EXPECT_EQ((*ok)[15], 0xFF);
  for (const std::string& bad : {d32.substr(0, 31), d32 + "0", d32.substr(0, 30) + "g0",
                                 d32.substr(0, 30) + "\xC3\xA9", std::string()}) {
    auto r = unhex<16>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(err(r.error()), "invalid argument: hex: " + shown_input(bad));
  }
  // Errors show a short prefix of the text, never a large input or most of a key.
  const struct {
    std::string text, shown;
  } shown[] = {
      {"", ""},
      {"zz", "zz"},
      {"12345678", "12345678"},
      {"123456789", "12345678\u2026 (9 bytes)"},
      {"1234567\u00e9", "1234567\u2026 (9 bytes)"},  // not half a character
      {std::string(64, 'f'), "ffffffff\u2026 (64 bytes)"},
      {std::string(100 << 20, '0'), "00000000\u2026 (104857600 bytes)"},
  };
  for (const auto& c : shown) EXPECT_EQ(shown_input(c.text), c.shown) << c.text.substr(0, 20);
  EXPECT_EQ(err(unhex<32>(std::string(63, 'a')).error()),
            "invalid argument: hex: aaaaaaaa\u2026 (63 bytes)");
  EXPECT_TRUE(unhex<6>("a1b2c3d4e5f6"));
  EXPECT_TRUE(unhex<64>(std::string(128, 'f')));
}

TEST(EngineParams, VariableAndOptionalHex) {
  EXPECT_EQ(*unhex_vec(""), Bytes{});
  EXPECT_EQ(*unhex_vec("0aFf"), (Bytes{0x0a, 0xff}));
  for (const char* bad : {"abc", "zz", "0 ", "\xff\xff"}) {
    auto r = unhex_vec(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(err(r.error()), "invalid argument: hex");
  }
  EXPECT_TRUE(unhex32_opt(std::string(64, 'A')));
  EXPECT_FALSE(unhex32_opt(std::string(62, 'a')));
  EXPECT_FALSE(unhex32_opt(std::string(66, 'a')));
  EXPECT_FALSE(unhex32_opt(std::string(63, 'a') + "x"));
}

TEST(EngineParams, Hex32ListSkipsOtherKindsAndFailsOnTheFirstBadString) {
  const std::string a(64, '1');
  const std::string b(64, '2');
  auto two = hex32_list(Json{{"ids", {a, 5, nullptr, b}}}, "ids");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0][0], 0x11);
  EXPECT_EQ((*two)[1][31], 0x22);
  auto bad = hex32_list(Json{{"ids", {a, "xy", "zz"}}}, "ids");
  ASSERT_FALSE(bad);
  EXPECT_EQ(err(bad.error()), "invalid argument: hex: xy");
  for (const Json& p : {Json::array(), Json{{"ids", a}}, Json::object(), Json("ids")}) {
    auto r = hex32_list(p, "ids");
    ASSERT_TRUE(r) << p.dump();
    EXPECT_TRUE(r->empty());
  }
}

TEST(EngineParams, Base64Table) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"aGk==", "hi"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"aGVsbG8gd29ybGQ", "hello world"},
      {"+/8=", "\xfb\xff"},
      {"aGl", "hi"},  // leftover bits of a short group are ignored
      {"aGVsbG8", "hello"},
      {"a", std::nullopt},      // one character in the last group
      {"aGVsb", std::nullopt},  // likewise after a whole group
      {"-_8=", std::nullopt},   // URL-safe alphabet
      {"aG k", std::nullopt},
      {"a=Gk", std::nullopt},  // "=" only at the end
      {"====", ""},
  };
  for (const Case& c : cases) {
    const std::optional<Bytes> got = b64decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
  }
}

TEST(EngineParams, JsonTextsAndAnswers) {
  EXPECT_TRUE(json_from_stored(as_bytes("not json")).is_null());
  EXPECT_TRUE(json_from_stored(as_bytes("")).is_null());
  EXPECT_EQ(json_from_stored(as_bytes(R"({"a":[1]})")), Json::parse(R"({"a":[1]})"));
  EXPECT_EQ(parse_json_text("")->dump(), "{}");
  EXPECT_EQ(parse_json_text("[]")->dump(), "[]");
  auto bad = parse_json_text("{\n\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, EngineError::Kind::InvalidArgument);
  EXPECT_NE(bad.error().text.find("line 2, column 5"), std::string::npos) << bad.error().text;
  // Numbers beyond a double and texts nested past 64 levels are invalid arguments too.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  for (const std::string& text : {std::string("1e309"), std::string(R"({"a":[-1e400]})"),
                                  std::string(400, '9'), deep,
                                  R"({"a":)" + std::string(64, '[') + std::string(64, ']') + "}",
                                  std::string(100'000, '{')}) {
    auto r = parse_json_text(text);
    ASSERT_FALSE(r) << text.substr(0, 80);
    EXPECT_EQ(r.error().kind, EngineError::Kind::InvalidArgument);
  }
  EXPECT_TRUE(parse_json_text(std::string(64, '[') + std::string(64, ']')));
  EXPECT_TRUE(parse_json_text(R"({"a":")" + std::string(100, '[') + R"("})"));
  EXPECT_TRUE(json_from_stored(as_bytes(deep)).is_null());
  // Answers list their keys in ascending byte order, whatever the order of adding.
  Json o = Json::object();
  o["type"] = "x";
  o["id"] = 1;
  EXPECT_EQ(o.dump(), R"({"id":1,"type":"x"})");
  EXPECT_EQ(Json::object().dump(), "{}");
}

TEST(EngineParams, CountMemberTakesOnlyPlainNonNegativeIntegers) {
  const Json o = Json::parse(
      R"({"a":7,"b":-1,"c":"7","d":5.0,"e":1e2,"f":-0,"g":18446744073709551615,"h":18446744073709551616})");
  EXPECT_EQ(count_member(o, "a"), 7u);
  EXPECT_EQ(count_member(o, "g"), 18446744073709551615u);
  for (const char* k : {"b", "c", "d", "e", "f", "h", "missing"}) {
    EXPECT_FALSE(count_member(o, k)) << k;
  }
  EXPECT_FALSE(count_member(Json::parse("[7]"), "a"));
}

TEST(EngineParams, Utf8TextReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", r},          // a cut 4-byte sequence: one
      {"\xC0\xAF", r + r},          // overlong lead: two
      {"\xED\xA0\x80", r + r + r},  // surrogate: three
      {"a\x80"
       "b",
       "a" + r + "b"},  // stray continuation
      {"\xE2\x82", r},  // cut 3-byte sequence
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF", r},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_text(as_bytes(c.in)), c.out) << c.in;
}

SocketAddr v6(std::initializer_list<std::uint16_t> groups, std::uint16_t port,
              std::uint32_t scope = 0) {
  ByteArray<16> ip{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    ip[i++] = static_cast<std::uint8_t>(g >> 8);
    ip[i++] = static_cast<std::uint8_t>(g);
  }
  return SocketAddr::v6(ip, port, 0, scope);
}

TEST(EngineParams, AddressTextFollowsRfc5952) {
  struct Case {
    SocketAddr a;
    const char* text;
  };
  const Case cases[] = {
      {SocketAddr::v4({1, 2, 3, 4}, 5), "1.2.3.4:5"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}, 0), "[::]:0"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}, 9), "[::1]:9"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, 5), "[::ffff:1.2.3.4]:5"},
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, 5), "[::102:304]:5"},  // not dotted
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 5), "[2001:db8::1]:5"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, 5), "[2001:db8:0:1:1:1:1:1]:5"},
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}, 5), "[2001:0:0:1::1]:5"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 5), "[2001:db8::1:0:0:1]:5"},
      {v6({0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0}, 5), "[2001:db8:abcd::]:5"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 5, 3), "[fe80::1%3]:5"},
  };
  for (const Case& c : cases) EXPECT_EQ(addr_text(c.a), c.text);
}

TEST(EngineParams, ErrorsShowTheirKind) {
  EXPECT_EQ(EngineError::invalid("port").shown(), "invalid argument: port");
  EXPECT_EQ(EngineError::io("no UDP socket").shown(), "io: no UDP socket");
  EXPECT_EQ(EngineError::coded("NOT_FOUND", "conv").shown(), "NOT_FOUND: conv");
}

}  // namespace
}  // namespace wxr::api
