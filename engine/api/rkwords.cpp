#include "api/rkwords.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>

#include "base/stop.h"
#include "keys/blake3.h"
#include "messaging/text.h"

// The list texts, generated at build time from engine/api/words/{id,en}.txt.
namespace wxr::rkwords::stored {
extern const char kIdText[];
extern const std::size_t kIdSize;
extern const char kEnText[];
extern const std::size_t kEnSize;
}  // namespace wxr::rkwords::stored

namespace wxr::rkwords {

namespace {

constexpr std::string_view kSeparators = "),-.";
constexpr std::size_t kIndexBits = 11;
constexpr std::size_t kPhraseBytes = 33;  // key and check byte: 24 x 11 bits

std::vector<std::string_view> parse_list(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string_view word = text::trim(line);
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

const std::array<std::vector<std::string_view>, kLanguages>& lists() {
  // A function-local static: built once, and other threads wait for it.
  static const std::array<std::vector<std::string_view>, kLanguages> parsed = {
      parse_list(stored_text(kIndonesian)), parse_list(stored_text(kEnglish))};
  return parsed;
}

void check_lang(std::size_t lang) {
  if (lang >= kLanguages) stop("rkwords: no word list for that language");
}

// A typed word or prefix spells part of a key: the copy is wiped when dropped.
struct Typed {
  std::string text;
  Typed() = default;
  Typed(const Typed&) = delete;
  Typed& operator=(const Typed&) = delete;
  ~Typed() { secure_wipe(text.data(), text.capacity()); }
};

// Lower case for matching ASCII words: every code point that maps to an ASCII
// letter does; others only need to stay unequal to list words.
void lower(std::string_view s, Typed& typed) {
  std::string& out = typed.text;
  out.reserve(s.size() * 2);  // the most lower case can grow, so the buffer never moves
  while (!s.empty()) {
    const text::Decoded d = text::decode(s);
    if (!d.ok) {
      out.push_back(s[0]);
    } else if (d.cp == 0x130) {  // capital I with dot: i and a combining dot
      out.push_back('i');
      text::append(out, 0x307);
    } else {
      text::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    }
    s.remove_prefix(d.len);
  }
}

// The first n code points of s (ill-formed bytes count one each), or nothing when
// s has fewer.
std::optional<std::string_view> first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at == s.size()) return std::nullopt;
    at += text::decode(s.substr(at)).len;
  }
  return s.substr(0, at);
}

std::size_t lower_bound(std::span<const std::string_view> words, std::string_view key) {
  return static_cast<std::size_t>(std::lower_bound(words.begin(), words.end(), key) -
                                  words.begin());
}

// A QR version: one byte in decimal, digits with an optional leading "+".
bool is_version(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return ec == std::errc() && end == part.data() + part.size() && value <= 255;
}

// The words text of a trimmed phrase or QR text; nothing for a refused version.
std::optional<std::string_view> words_text(std::string_view text) {
  if (!text.starts_with(kQrPrefix)) return text;
  const std::string_view rest = text.substr(kQrPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !is_version(rest.substr(0, colon))) return rest;
  if (rest.substr(0, colon) != "1") return std::nullopt;
  return rest.substr(colon + 1);
}

enum class InList : std::uint8_t { Missing, Decoded, BadCheck };

// Decodes 24 words in list lang into out when every word is in it and the check
// byte matches.
InList decode_in(std::size_t lang, std::span<const std::string_view> words, Decoded& out) {
  std::array<std::uint8_t, kPhraseBytes> bytes{};
  std::uint32_t acc = 0;
  std::size_t bits = 0;
  std::size_t filled = 0;
  for (const std::string_view word : words) {
    const Found f = find(lang, word);
    if (!f.found) {
      secure_wipe(bytes.data(), bytes.size());
      return InList::Missing;
    }
    acc = (acc << kIndexBits) | static_cast<std::uint32_t>(f.index);
    for (bits += kIndexBits; bits >= 8; bits -= 8) {
      bytes[filled++] = static_cast<std::uint8_t>(acc >> (bits - 8));
    }
  }
  const Secret<32> key = Secret<32>::from({bytes.data(), 32});
  const bool ok = check_byte(key) == bytes[32];
  secure_wipe(bytes.data(), bytes.size());
  secure_wipe(&acc, sizeof acc);
  if (!ok) return InList::BadCheck;
  out.key = key.clone();
  out.lang = lang;
  return InList::Decoded;
}

}  // namespace

std::string_view stored_text(std::size_t lang) {
  check_lang(lang);
  return lang == kIndonesian ? std::string_view(stored::kIdText, stored::kIdSize)
                             : std::string_view(stored::kEnText, stored::kEnSize);
}

std::span<const std::string_view> wordlist(std::size_t lang) {
  check_lang(lang);
  return lists()[lang];
}

std::size_t lang_of(std::string_view code) {
  Typed t;
  lower(text::trim(code), t);
  return t.text.starts_with("id") ? kIndonesian : kEnglish;
}

std::uint8_t check_byte(const Secret<32>& key) {
  return blake3::derive_key(kCheckContext, key.view())[0];
}

Phrase encode(const Secret<32>& key, std::size_t lang) {
  const auto words = wordlist(lang);
  Secret<kPhraseBytes> bytes;
  std::copy_n(key.data(), 32, bytes.data());
  bytes[32] = check_byte(key);
  Phrase phrase;
  std::uint32_t acc = 0;
  std::size_t bits = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < kPhraseBytes; ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    if (bits >= kIndexBits) {
      bits -= kIndexBits;
      phrase[next++] = words[(acc >> bits) & (kListWords - 1)];
    }
  }
  secure_wipe(&acc, sizeof acc);
  return phrase;
}

std::string qr(std::span<const std::string_view> words) {
  std::string out(kQrPrefix);
  out += "1:";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  auto keep = [&out](std::string_view piece) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (!piece.empty() && digit(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && digit(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
  };
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Decoded d = text::decode(text.substr(at));
    const bool cut =
        d.ok &&
        (text::is_space(d.cp) ||
         (d.cp < 0x80 && kSeparators.find(static_cast<char>(d.cp)) != std::string_view::npos));
    if (cut) {
      keep(text.substr(start, at - start));
      start = at + d.len;
    }
    at += d.len;
  }
  keep(text.substr(start));
  return out;
}

Found find(std::size_t lang, std::string_view word) {
  const auto words = wordlist(lang);
  Typed typed;
  lower(text::trim(word), typed);
  const std::string_view w = typed.text;
  const std::size_t exact = lower_bound(words, w);
  if (exact < words.size() && words[exact] == w) return {true, exact};
  const auto prefix = first_chars(w, 4);
  if (!prefix) return {false, 0};
  const std::size_t at = lower_bound(words, *prefix);
  return {at < words.size() && words[at].starts_with(*prefix), at};
}

std::vector<std::string_view> suggest(std::string_view prefix, std::size_t n) {
  Typed typed;
  lower(text::trim(prefix), typed);
  const std::string_view p = typed.text;
  if (p.empty()) return {};
  std::vector<std::string_view> out;
  for (std::size_t lang = 0; lang < kLanguages; ++lang) {
    const auto words = wordlist(lang);
    std::size_t taken = 0;
    for (std::size_t i = lower_bound(words, p); i < words.size() && taken < n; ++i, ++taken) {
      if (!words[i].starts_with(p)) break;
      out.push_back(words[i]);
    }
  }
  std::ranges::sort(out);
  if (out.size() > n) out.resize(n);
  return out;
}

std::expected<Decoded, DecodeError> decode_detail(std::string_view text) {
  const auto words = words_text(text::trim(text));
  if (!words) return std::unexpected(DecodeError::BadKey);
  const std::vector<std::string_view> list = tokens(*words);
  if (list.size() != kPhraseWords) return std::unexpected(DecodeError::BadKey);
  Decoded out;
  for (std::size_t lang = 0; lang < kLanguages; ++lang) {
    switch (decode_in(lang, list, out)) {
      case InList::Decoded:
        return out;
      case InList::BadCheck:
        return std::unexpected(DecodeError::BadKey);
      case InList::Missing:
        break;
    }
  }
  const bool unknown = std::ranges::any_of(list, [](std::string_view w) {
    return !find(kIndonesian, w).found && !find(kEnglish, w).found;
  });
  return std::unexpected(unknown ? DecodeError::BadKey : DecodeError::MixedLang);
}

std::uint64_t wait_ms(std::uint32_t failures) {
  if (failures <= 3) return 0;
  const std::uint64_t wait = std::uint64_t{1000} << std::min<std::uint32_t>(failures - 3, 20);
  return std::min<std::uint64_t>(wait, 900'000);
}

std::optional<std::uint64_t> Throttle::refused_until(std::uint64_t now_ms) const {
  const std::scoped_lock lock(mu_);
  if (now_ms < state_.until) return state_.until;
  return std::nullopt;
}

void Throttle::succeeded() {
  const std::scoped_lock lock(mu_);
  state_ = {};
}

void Throttle::failed(std::uint64_t now_ms) {
  const std::scoped_lock lock(mu_);
  if (state_.failures != UINT32_MAX) ++state_.failures;
  const std::uint64_t wait = wait_ms(state_.failures);
  state_.until = now_ms > UINT64_MAX - wait ? UINT64_MAX : now_ms + wait;
}

Throttle::State Throttle::state() const {
  const std::scoped_lock lock(mu_);
  return state_;
}

Throttle& throttle() {
  static Throttle process_wide;
  return process_wide;
}

CodedText rate_limited(std::uint64_t until) {
  return {"RATE_LIMITED", "too many wrong keys; try again at " + std::to_string(until)};
}

}  // namespace wxr::rkwords

namespace wxr {

rkwords::CodedText rkwords_error_code(rkwords::DecodeError e) {
  switch (e) {
    case rkwords::DecodeError::BadKey:
      return {"BAD_KEY", "these words are not a Wexmor Recovery Key"};
    case rkwords::DecodeError::MixedLang:
      return {"MIXED_LANG", "the words come from different languages; use one"};
  }
  stop("rkwords: unknown decode error");
}

}  // namespace wxr
