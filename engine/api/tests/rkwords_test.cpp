/*
 * Checks the recovery phrase code, in which a 32-byte key and one check byte make 264 bits,
 * written as 24 words of 11 bits from one of two lists of 2048. Expected phrases come from a
 * second, slow reading over strings of digits, so a packing error shared by the real encoder and
 * decoder still shows. The tests go from the lists through encoding and decoding to the text
 * helpers and then the throttle on wrong keys. Time is passed to the throttle as a plain number,
 * so nothing sleeps.
 */
#include "api/rkwords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <ranges>
#include <set>
#include <sstream>
#include <thread>

#include "base/wire.h"
#include "keys/blake3.h"

namespace wxr::rkwords {
namespace {

// The separator goes only between words, never at the ends, so the decode table can vary the gaps
// alone by passing odd separators.
std::string join(std::span<const std::string_view> words, std::string_view sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += sep;
    out += words[i];
  }
  return out;
}

std::string shown(const CodedText& e) { return std::string(e.code) + ": " + e.message; }

// Byte i is seed * 31 + i * 7 modulo 256: seed 9 gives 23, 30, 37 and so on. Because 31 is odd,
// two different seeds always differ in their first byte.
Secret<32> key_of(std::uint8_t seed) {
  Secret<32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return k;
}

// The phrase of 33 bytes written out as a string of bits, cut every 11: a second,
// deliberately naive reading of the word order.
std::vector<std::string_view> naive_phrase(const ByteArray<33>& bytes, std::size_t lang) {
  std::string bits;
  for (std::uint8_t b : bytes) {
    // High bit first. The first word thus takes byte 0 and the top three bits of byte 1, and the
    // last word the low three bits of byte 31 and the whole check byte.
    for (int i = 7; i >= 0; --i) bits += ((b >> i) & 1) ? '1' : '0';
  }
  std::vector<std::string_view> out;
  // 264 digits divide into exactly 24 cuts, so the last cut is never short.
  for (std::size_t at = 0; at < bits.size(); at += 11) {
    out.push_back(wordlist(lang)[std::stoul(bits.substr(at, 11), nullptr, 2)]);
  }
  return out;
}

// The inverse reading: 24 indices back to the 33 bytes.
ByteArray<33> naive_bytes(std::span<const std::size_t> indices) {
  std::string bits;
  for (std::size_t v : indices) {
    // Indices must be below 2048; higher bits would be dropped without notice.
    for (int i = 10; i >= 0; --i) bits += ((v >> i) & 1) ? '1' : '0';
  }
  ByteArray<33> out{};
  for (std::size_t i = 0; i < 33; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(bits.substr(i * 8, 8), nullptr, 2));
  }
  return out;
}

// Computed directly from the key derivation, not through the code under test. The context string
// is part of the result: with another one, phrases already written down would fail their check.
std::uint8_t independent_check(ByteView key) {
  return blake3::derive_key("wexmor/v2/recovery-key-check", key)[0];
}

// Binary mode keeps line ends as they are, which the byte comparison needs. A file that cannot be
// opened reads as empty, so the comparison fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RkwordsLists, Properties) {
  struct Expect {
    std::size_t lang;
    const char* file;
    std::size_t bytes;
    std::string_view first, last;
    const char* blake3;
  } lists[] = {
      {kIndonesian, "id.txt", 14281, "abad", "zombi",
       "ac1c965592550ca81e228180b8d956cdaa818fe4c2671e94d222a9eeab7513e6"},
      {kEnglish, "en.txt", 15690, "abdomen", "zoom",
       "539f6e4e9e6938fb4bb68949ee8fbb9e8fa47a731ae7a99792bfb7cce0a8ceff"},
  };
  // Indexed by language, which relies on the two list constants being 0 and 1.
  std::array<std::set<std::string>, 2> prefixes;
  for (const Expect& e : lists) {
    SCOPED_TRACE(e.file);
    const std::string_view text = stored_text(e.lang);
    EXPECT_EQ(text, read_file(std::string(WXR_SOURCE_DIR) + "/engine/api/words/" + e.file));
    EXPECT_EQ(text.size(), e.bytes);
    // A phrase stores positions in the list, so a word added, removed or moved would turn old
    // phrases into other keys. The hash catches this even when the word file and the built-in text
    // change together.
    EXPECT_EQ(hex_lower(blake3::hash(as_bytes(text))), e.blake3);
    EXPECT_TRUE(text.ends_with('\n'));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(std::ranges::count(text, '\n'), 2048);  // one word a line, no blank line

    const auto words = wordlist(e.lang);
    ASSERT_EQ(words.size(), kListWords);
    EXPECT_EQ(words.front(), e.first);
    EXPECT_EQ(words.back(), e.last);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string_view w = words[i];
      EXPECT_TRUE(w.size() >= 4 && w.size() <= 9) << w;
      EXPECT_TRUE(std::ranges::all_of(w, [](char c) { return c >= 'a' && c <= 'z'; })) << w;
      if (i > 0) {
        // Strictly rising order rules out duplicates and is what set_intersection needs further
        // down.
        EXPECT_LT(words[i - 1], w);
      }
      prefixes[e.lang].insert(std::string(w.substr(0, 4)));
    }
    // As many beginnings as words: four letters are enough to name a word within one list.
    EXPECT_EQ(prefixes[e.lang].size(), kListWords);
  }
  const auto id = wordlist(kIndonesian);
  const auto en = wordlist(kEnglish);
  std::vector<std::string_view> both;
  std::ranges::set_intersection(id, en, std::back_inserter(both));
  EXPECT_TRUE(both.empty());
  std::vector<std::string> shared;
  std::ranges::set_intersection(prefixes[0], prefixes[1], std::back_inserter(shared));
  // No whole word is in both lists, but 318 four-letter beginnings are. A shortened word can
  // therefore belong to either language, and only the phrase as a whole settles which.
  EXPECT_EQ(shared.size(), 318u);
}

TEST(RkwordsLists, ParsedOnceForAllThreads) {
  std::array<const std::string_view*, 8> seen{};
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = wordlist(i % 2).data(); });
  }
  // Destroying a jthread joins it, so every slot is written before the loop below reads it. The
  // same data pointer everywhere means that all threads got the one parsed list.
  threads.clear();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], wordlist(i % 2).data());
}

TEST(RkwordsEncode, AllZeroKeyInEnglish) {
  const Secret<32> zero;
  const Phrase p = encode(zero, kEnglish);
  for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(p[i], "abdomen");
  EXPECT_EQ(p[23], wordlist(kEnglish)[independent_check(zero.view())]);
}

TEST(RkwordsEncode, BitOrderMatchesNaiveReading) {
  for (std::size_t lang : {kIndonesian, kEnglish}) {
    // The seed depends on the language, so the two lists are tried with different keys.
    const Secret<32> key = key_of(static_cast<std::uint8_t>(lang + 5));
    ByteArray<33> bytes{};
    std::ranges::copy(key.array(), bytes.begin());
    bytes[32] = independent_check(key.view());
    const Phrase p = encode(key, lang);
    EXPECT_EQ(std::vector<std::string_view>(p.begin(), p.end()), naive_phrase(bytes, lang));
  }
}

TEST(RkwordsDecode, RoundTripOfRandomKeys) {
  // The fixed seed makes the same keys on every run, so the n printed on a failure is enough to
  // find the key again.
  std::mt19937_64 rng(20261227);
  for (int n = 0; n < 1000; ++n) {
    Secret<32> key;
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(rng());
    for (std::size_t lang : {kIndonesian, kEnglish}) {
      const Phrase p = encode(key, lang);
      // Odd rounds decode the spaced words and even rounds the QR form.
      const std::string text = n % 2 ? join(p) : qr(p);
      const auto d = decode_detail(text);
      ASSERT_TRUE(d.has_value()) << n;
      EXPECT_EQ(d->key.array(), key.array());
      EXPECT_EQ(d->lang, lang);
    }
  }
}

// A phrase whose 12 first and 12 last words come from prefixes that only one list
// has, so a mix cannot be read as either language.
std::vector<std::string_view> mixed_phrase() {
  auto own = [](std::size_t lang) {
    std::vector<std::string_view> out;
    const std::size_t other = 1 - lang;
    for (std::string_view w : wordlist(lang)) {
      // find also matches on the first four letters, so this drops each word whose beginning the
      // other list shares, not just equal words. That leaves 2048 - 318 = 1730 in a list, far more
      // than the slices below need.
      if (!find(other, w).found) out.push_back(w);
    }
    return out;
  };
  const auto id = own(kIndonesian);
  const auto en = own(kEnglish);
  std::vector<std::string_view> p(id.begin() + 100, id.begin() + 112);
  p.insert(p.end(), en.begin() + 200, en.begin() + 212);
  return p;
}

TEST(RkwordsDecode, Table) {
  const Secret<32> key = key_of(9);
  const Phrase en = encode(key, kEnglish);
  const Phrase id = encode(key, kIndonesian);
  const std::string plain = join(en);

  std::string upper = plain;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string dotted, parened, abbreviated, tailed;
  for (std::size_t i = 0; i < en.size(); ++i) {
    dotted += std::to_string(i + 1) + ". " + std::string(en[i]) + "\n";
    parened += std::to_string(i + 1) + ")" + std::string(en[i]) + " ";
    abbreviated += std::string(en[i].substr(0, 4)) + " ";
    // The added letters come after a full word, so the first four letters still decide.
    tailed += std::string(en[i]) + "xyz ";
  }
  const std::vector<std::string_view> first23(en.begin(), en.begin() + 23);
  std::vector<std::string_view> with25(en.begin(), en.end());
  // The extra word is a valid one, so only the count can be the reason for the refusal.
  with25.push_back(en[0]);
  const auto mixed = mixed_phrase();
  auto unknown = mixed;
  // Takes the place of an English word, leaving 12 Indonesian, 11 English and one that neither
  // list knows. The answer is then BadKey: MixedLang is kept for phrases whose words are all
  // known.
  unknown[23] = "qqqq";
  // The leading space parts the first word from the colons before it, since a colon inside a token
  // does not split it.
  const std::string tail = " " + plain;

  // The version rows fix what may stand after the prefix: no version at all decodes, while 2, 255,
  // 01 and +1 are refused, and so is 256, which does not fit in a byte.
  struct Case {
    const char* name;
    std::string text;
    std::optional<DecodeError> error;  // nothing: decodes to key
    std::size_t lang = kEnglish;
  } cases[] = {
      {"plain", plain, {}},
      {"indonesian", join(id), {}, kIndonesian},
      {"upper case", upper, {}},
      {"extra spaces and line breaks", "\n  " + join(en, "  \n\n\t ") + "  \n", {}},
      {"unicode spaces", join(en, "\xC2\xA0\xE3\x80\x80"), {}},
      {"commas", join(en, ", "), {}},
      {"hyphens", join(en, "-"), {}},
      {"numbered with full stops", dotted, {}},
      {"numbered with parentheses", parened, {}},
      {"first four letters", abbreviated, {}},
      {"longer tails", tailed, {}},
      {"23 words", join(first23), DecodeError::BadKey},
      {"25 words", join(with25), DecodeError::BadKey},
      {"12 + 12 across lists", join(mixed), DecodeError::MixedLang},
      {"12 + 11 + one unknown", join(unknown), DecodeError::BadKey},
      {"qr", qr(en), {}},
      {"qr indonesian", qr(id), {}, kIndonesian},
      {"qr without version", "wexmor-recovery:" + plain, {}},
      {"qr version 2", "wexmor-recovery:2:" + plain, DecodeError::BadKey},
      {"qr version 01", "wexmor-recovery:01:" + plain, DecodeError::BadKey},
      {"qr version +1", "wexmor-recovery:+1:" + plain, DecodeError::BadKey},
      {"qr version 255", "wexmor-recovery:255:" + plain, DecodeError::BadKey},
      {"qr part not a byte", "wexmor-recovery:256:" + plain, DecodeError::BadKey},
      {"qr empty part is no version", "wexmor-recovery::" + tail, DecodeError::BadKey},
      {"qr prefix in capitals", "WEXMOR-RECOVERY:1:" + plain, DecodeError::BadKey},
      {"empty", "", DecodeError::BadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode_detail(c.text);
    if (c.error) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), *c.error);
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->key.array(), key.array());
      EXPECT_EQ(d->lang, c.lang);
    }
  }
}

// Every single-word change: refused unless the changed bits happen to carry a
// matching check byte, in which case they decode to that other key.
TEST(RkwordsDecode, OneWordChangedNeedsTheCheckByteToSurvive) {
  std::size_t survived = 0;
  for (std::uint8_t seed = 0; seed < 40; ++seed) {
    const Secret<32> key = key_of(seed);
    const Phrase p = encode(key, kEnglish);
    std::array<std::size_t, 24> idx{};
    for (std::size_t i = 0; i < 24; ++i) idx[i] = find(kEnglish, p[i]).index;
    for (std::size_t pos = 0; pos < 24; ++pos) {
      auto changed = idx;
      // The shift is 1 to 40, never a multiple of 2048, so the word really changes. At the end of
      // the list it wraps: index 2047 with seed 0 becomes 0.
      changed[pos] = (idx[pos] + 1 + seed) % kListWords;
      Phrase q = p;
      q[pos] = wordlist(kEnglish)[changed[pos]];
      const ByteArray<33> bytes = naive_bytes(changed);
      // The naive reading says in advance whether the altered phrase is valid. Positions 0 to 22
      // alter key bits only; position 23 can alter the check byte as well.
      const bool keeps = independent_check({bytes.data(), 32}) == bytes[32];
      const auto d = decode_detail(join(q));
      ASSERT_EQ(d.has_value(), keeps) << int(seed) << " " << pos;
      if (keeps) {
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 32, d->key.data()));
        ++survived;
      } else {
        EXPECT_EQ(d.error(), DecodeError::BadKey);
      }
    }
  }
  // 40 seeds by 24 positions make 960 phrases, and 960 / 256 is 3.75, so the limit leaves ample
  // room. The keys are fixed, so the count is the same on every run.
  EXPECT_LT(survived, 20u);  // about one in 256 of 960
}

// A valid English phrase made only of words whose first four letters Indonesian
// shares: list 0 knows all 24 words, its check fails, and English is not tried.
TEST(RkwordsDecode, WrongCheckInTheFirstListFailsAtOnce) {
  // Filled in rising order, which the binary search below depends on.
  std::vector<std::size_t> shared;  // English indices
  for (std::size_t i = 0; i < kListWords; ++i) {
    if (find(kIndonesian, wordlist(kEnglish)[i]).found) shared.push_back(i);
  }
  ASSERT_EQ(shared.size(), 318u);
  for (std::size_t start = 0;; ++start) {
    // Ends the search with a failure when each start has been tried; the loop itself has no bound.
    ASSERT_LT(start, shared.size()) << "no such phrase";
    std::array<std::size_t, 24> idx{};
    // Steps of 7 over 318 entries: 22 * 7 = 154 stays below one full turn, so the 23 words are all
    // different.
    for (std::size_t i = 0; i < 23; ++i) idx[i] = shared[(start + i * 7) % shared.size()];
    // The last word has three free key bits above its eight check bits, so there are eight
    // candidates. With high = 5 and a check byte of 18 the index is 5 * 256 + 18 = 1298. any_of
    // stops at the first candidate that is a shared word and leaves it in idx[23].
    const bool made = std::ranges::any_of(std::views::iota(0u, 8u), [&](unsigned high) {
      idx[23] = high << 8;
      ByteArray<33> bytes = naive_bytes(idx);
      idx[23] |= independent_check({bytes.data(), 32});
      return std::ranges::binary_search(shared, idx[23]);
    });
    if (!made) continue;
    std::vector<std::string_view> words;
    for (std::size_t i : idx) words.push_back(wordlist(kEnglish)[i]);
    std::array<std::size_t, 24> as_id{};
    // The same words read as Indonesian give other indices and so another key and check byte.
    for (std::size_t i = 0; i < 24; ++i) as_id[i] = find(kIndonesian, words[i]).index;
    const ByteArray<33> id_bytes = naive_bytes(as_id);
    // Here the Indonesian reading would be valid too and the phrase would decode, so this start is
    // no use for the test.
    if (independent_check({id_bytes.data(), 32}) == id_bytes[32]) continue;  // 1 in 256

    const auto d = decode_detail(join(words));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), DecodeError::BadKey);
    return;
  }
}

TEST(RkwordsText, Tokens) {
  EXPECT_EQ(tokens("1.abdomen,2)zoom"), (std::vector<std::string_view>{"abdomen", "zoom"}));
  // Digits and marks go from the ends of a piece but stay inside it: 7x7 leaves x, a1b is kept
  // whole, and a piece with no letters disappears.
  EXPECT_EQ(tokens("  12 7x7 a1b -. "), (std::vector<std::string_view>{"x", "a1b"}));
  // The literal is split because a hex escape takes in every hex digit that follows, and c is one.
  // The two bytes are the next-line character, which counts as a space.
  EXPECT_EQ(tokens("a:b\xC2\x85"
                   "c"),
            (std::vector<std::string_view>{"a:b", "c"}));
  EXPECT_TRUE(tokens("").empty());
}

// The rows fix the order of the rules: trim, lower the case, then match the whole word or its
// first four letters, counted in characters and not bytes. So abdominal finds abdomen through
// abdo.
TEST(RkwordsText, Find) {
  struct Case {
    std::string_view word;
    std::string_view found;  // empty: not found
  } cases[] = {
      {"abdomen", "abdomen"},
      {"  ABDOMEN\t", "abdomen"},
      {"abdo", "abdomen"},
      {"abdominal", "abdomen"},
      {"abd", ""},  // three letters never match a beginning
      {"zoom", "zoom"},
      {"zoo", ""},
      {"zzzz", ""},
      {"", ""},
      {"ab\xC3\xA9o", ""},          // four characters in five bytes
      {"\xE2\x84\xAAITE", "kite"},  // the Kelvin sign lowers to k
      {"AC\xC4\xB0"
       "DITY",
       ""},  // capital dotted I lowers to i and a dot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Found f = find(kEnglish, c.word);
    EXPECT_EQ(f.found, !c.found.empty());
    // The index is compared only for a hit; nothing here fixes its value after a miss.
    if (f.found) {
      EXPECT_EQ(wordlist(kEnglish)[f.index], c.found);
    }
  }
  EXPECT_FALSE(find(kIndonesian, "abdomen").found);
  EXPECT_EQ(find(kIndonesian, "ABAD").index, 0u);
}

TEST(RkwordsText, Suggest) {
  std::vector<std::string_view> ab;
  for (std::size_t lang : {kIndonesian, kEnglish}) {
    for (std::string_view w : wordlist(lang)) {
      if (w.starts_with("ab")) ab.push_back(w);
    }
  }
  // The words were collected one list after the other, so they need sorting into the single order
  // in which suggest mixes both languages.
  std::ranges::sort(ab);
  // With three matches or fewer, the limit of 3 would cut nothing and go untested.
  ASSERT_GT(ab.size(), 3u);
  const std::vector<std::string_view> three(ab.begin(), ab.begin() + 3);
  EXPECT_EQ(suggest("ab", 3), three);
  EXPECT_EQ(suggest(" AB ", 3), three);
  EXPECT_EQ(suggest("ab", 1000), ab);
  EXPECT_TRUE(suggest("", 3).empty());
  EXPECT_TRUE(suggest("   ", 3).empty());
  EXPECT_TRUE(suggest("ab", 0).empty());
  EXPECT_TRUE(suggest("qqq", 3).empty());
  EXPECT_EQ(suggest("abdomen", 4), (std::vector<std::string_view>{"abdomen"}));
}

// Once trimmed and lowered, a code that begins with id means Indonesian, so idx does too.
// Everything else falls back to English, even i d and xid.
TEST(RkwordsText, LangOf) {
  struct Case {
    std::string_view code;
    std::size_t lang;
  } cases[] = {{" ID ", 0}, {"id", 0}, {"idx", 0},     {"Id-ID", 0}, {"\xE3\x80\x80id", 0},
               {"", 1},     {"en", 1}, {"english", 1}, {"i d", 1},   {"xid", 1}};
  for (const Case& c : cases) EXPECT_EQ(lang_of(c.code), c.lang) << c.code;
}

TEST(RkwordsText, ErrorCodes) {
  EXPECT_EQ(shown(rkwords_error_code(DecodeError::BadKey)),
            "BAD_KEY: these words are not a Wexmor Recovery Key");
  EXPECT_EQ(shown(rkwords_error_code(DecodeError::MixedLang)),
            "MIXED_LANG: the words come from different languages; use one");
  EXPECT_EQ(shown(rate_limited(1234)), "RATE_LIMITED: too many wrong keys; try again at 1234");
}

// Three failures are free; from the fourth the wait is 2000 ms doubled for each further one, so n
// = 12 gives 2000 * 256 = 512000. The next doubling would pass the cap of 900000. The largest
// count is there because a plain shift by it would overflow.
TEST(RkwordsThrottle, WaitTable) {
  const std::pair<std::uint32_t, std::uint64_t> table[] = {
      {0, 0},       {1, 0},       {3, 0},       {4, 2000},    {5, 4000},
      {6, 8000},    {7, 16000},   {8, 32000},   {9, 64000},   {10, 128000},
      {11, 256000}, {12, 512000}, {13, 900000}, {24, 900000}, {UINT32_MAX, 900000}};
  for (const auto& [n, wait] : table) EXPECT_EQ(wait_ms(n), wait) << n;
}

// A "restore"-like attempt against a limiter, with the clock in the test's hands.
struct Attempts {
  Throttle limiter;
  // Counts how often the body ran, which tells a refusal by the limiter from a failed decode.
  int runs = 0;

  std::expected<Decoded, CodedText> at(std::uint64_t now, std::string_view text) {
    return guarded(
        now,
        [&]() -> std::expected<Decoded, Miss<CodedText>> {
          ++runs;
          auto d = decode_detail(text);
          if (d) return std::move(*d);
          // The second field says whether the miss counts towards the wait: a bad key does, mixed
          // languages do not.
          return std::unexpected(
              Miss<CodedText>{rkwords_error_code(d.error()), d.error() == DecodeError::BadKey});
        },
        rate_limited, limiter);
  }
};

// GoogleTest builds a new fixture for each test, so the limiter in a_ starts at zero. key_ must
// stay declared before right_, which is built from it.
class RkwordsThrottleTest : public testing::Test {
 protected:
  const Secret<32> key_ = key_of(3);
  const std::string right_ = join(encode(key_, kEnglish));
  const std::string wrong_ = join(encode(key_of(4), kEnglish)) + " abdomen";  // 25 words
  const std::string mixed_ = join(mixed_phrase());
  Attempts a_;

  std::string error_at(std::uint64_t now, std::string_view text) {
    const auto r = a_.at(now, text);
    return r ? "ok" : shown(r.error());
  }
};

TEST_F(RkwordsThrottleTest, WaitsStartAtTheFourthWrongKey) {
  const std::string bad = "BAD_KEY: these words are not a Wexmor Recovery Key";
  const std::uint64_t t = 1'700'000'000'000;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_at(t - 3 + i, wrong_), bad);
  // A failure without a wait still stores its own time, here t - 1, as the end of the wait.
  EXPECT_EQ(a_.limiter.state(), (Throttle::State{t - 1, 3}));
  EXPECT_EQ(error_at(t, wrong_), bad);
  const std::string limited =
      "RATE_LIMITED: too many wrong keys; try again at " + std::to_string(t + 2000);
  const int runs = a_.runs;
  for (std::uint64_t now : {t, t + 1, t + 1999}) {
    // The right key gets the same refusal as a wrong one, so the answer gives no hint about the
    // words.
    EXPECT_EQ(error_at(now, right_), limited);
    EXPECT_EQ(error_at(now, wrong_), limited);
  }
  EXPECT_EQ(a_.runs, runs);  // refused attempts never ran
  // Refused attempts neither raise the count nor push the end of the wait back.
  EXPECT_EQ(a_.limiter.state(), (Throttle::State{t + 2000, 4}));

  EXPECT_EQ(error_at(t + 2000, wrong_), bad);  // the wait's last moment is open
  // The fifth failure, at t + 2000, adds its 4000 ms.
  EXPECT_EQ(a_.limiter.state(), (Throttle::State{t + 6000, 5}));
}

TEST_F(RkwordsThrottleTest, WaitStaysAtFifteenMinutes) {
  std::uint64_t now = 10'000;
  for (std::uint32_t n = 1; n <= 16; ++n) {
    ASSERT_NE(error_at(now, wrong_), "ok");
    ASSERT_EQ(a_.limiter.state().failures, n);
    const std::uint64_t wait = a_.limiter.state().until - now;
    // From 13 on the cap is compared as a literal, so the test does not lean on wait_ms for it.
    EXPECT_EQ(wait, n >= 13 ? 900'000u : wait_ms(n));
    // Moves to the exact end of the wait, when attempts are open again; one millisecond less and
    // the count would stop rising.
    now += wait;
  }
}

TEST_F(RkwordsThrottleTest, MixedLanguagesNeverCount) {
  // Ten tries go well past the three free failures, so a counted miss would show as a refusal.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(error_at(5000 + i, mixed_),
              "MIXED_LANG: the words come from different languages; use one");
  }
  EXPECT_EQ(a_.limiter.state(), (Throttle::State{0, 0}));
}

TEST_F(RkwordsThrottleTest, SuccessClears) {
  std::uint64_t now = 1'000;
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(error_at(now, wrong_), "ok");
    // After the sixth failure the wait is 8000 ms, so the success below comes from a state with a
    // real count to clear.
    now = a_.limiter.state().until;
  }
  const auto r = a_.at(now, right_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->key.array(), key_.array());
  EXPECT_EQ(a_.limiter.state(), (Throttle::State{0, 0}));
  EXPECT_NE(error_at(now, wrong_), "ok");
  EXPECT_EQ(a_.limiter.state(), (Throttle::State{now, 1}));  // no wait after one
}

// Two different guarded operations on the process-wide limiter count together.
TEST_F(RkwordsThrottleTest, OperationsShareTheProcessLimiter) {
  Throttle& shared = throttle();
  ASSERT_EQ(&shared, &throttle());
  // This limiter outlives the test, so the test depends on a zero state at the start and restores
  // it with the success at the end. The other tests use limiters of their own.
  ASSERT_EQ(shared.state(), (Throttle::State{0, 0}));
  auto wrong_key = [] {
    return std::expected<Decoded, Miss<CodedText>>(
        std::unexpected(Miss<CodedText>{rkwords_error_code(DecodeError::BadKey), true}));
  };
  // The result type differs from the one above, so guarded is instantiated twice; a counter held
  // per instantiation would show 1 and not 2.
  auto wrong_backup = [] {
    return std::expected<int, Miss<CodedText>>(
        std::unexpected(Miss<CodedText>{{"WRONG_SECRET", "another key"}, true}));
  };
  EXPECT_FALSE(guarded(100, wrong_key, rate_limited).has_value());
  EXPECT_FALSE(guarded(100, wrong_backup, rate_limited).has_value());
  EXPECT_EQ(shared.state().failures, 2u);
  // A success in either operation clears the count for both.
  const auto ok = guarded(
      100, [] { return std::expected<int, Miss<CodedText>>(7); }, rate_limited);
  EXPECT_EQ(ok, 7);
  EXPECT_EQ(shared.state(), (Throttle::State{0, 0}));
}

}  // namespace
}  // namespace wxr::rkwords
