#pragma once
// Recovery-key words: the account's 32-byte recovery key written as 24 words of
// one of two lists (Indonesian, English) with a one-byte check, its QR text, word
// completion; and the process-wide limiter on wrong keys typed by the user.
//
// Every function may be called from any thread at the same time. None logs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace wxr::rkwords {

// Language numbers, in table order: the order in which decoding tries the lists.
inline constexpr std::size_t kIndonesian = 0;
inline constexpr std::size_t kEnglish = 1;
inline constexpr std::size_t kLanguages = 2;
inline constexpr std::size_t kListWords = 2048;
inline constexpr std::size_t kPhraseWords = 24;
inline constexpr std::string_view kQrPrefix = "wexmor-recovery:";
inline constexpr std::string_view kCheckContext = "wexmor/v2/recovery-key-check";

using Phrase = std::array<std::string_view, kPhraseWords>;

// The 2,048 words of list lang, sorted. Both lists are parsed from the texts built
// into the binary on the first call in the process (other threads wait for it) and
// stay for the life of the process. lang outside 0..1 stops the process.
[[nodiscard]] std::span<const std::string_view> wordlist(std::size_t lang);
// The text list lang was parsed from, as built into the binary.
[[nodiscard]] std::string_view stored_text(std::size_t lang);

// The language of a code: 0 when the trimmed, lower-cased code begins with "id",
// else 1 (the empty code too).
[[nodiscard]] std::size_t lang_of(std::string_view code);

// The first byte of BLAKE3 derive_key(kCheckContext, key).
[[nodiscard]] std::uint8_t check_byte(const Secret<32>& key);
// The phrase of key in list lang: key then check byte, cut into 11-bit indices.
// The views point into the word list. lang outside 0..1 stops the process.
[[nodiscard]] Phrase encode(const Secret<32>& key, std::size_t lang);
// "wexmor-recovery:1:" and the words joined by single spaces. The text spells the
// key: the caller keeps it no longer than it must.
[[nodiscard]] std::string qr(std::span<const std::string_view> words);

// The words of a typed or scanned text: split at Unicode White_Space and at ")",
// ",", "-", ".", each piece stripped of leading and trailing ASCII digits, empty
// pieces dropped. Views into text.
[[nodiscard]] std::vector<std::string_view> tokens(std::string_view text);

struct Found {
  bool found = false;
  std::size_t index = 0;  // the word's index when found
};
// Looks word (trimmed, lower-cased) up in list lang: the exact word, else, for
// four or more characters, the list word that begins with its first four.
[[nodiscard]] Found find(std::size_t lang, std::string_view word);

// At most n words of both lists that begin with the trimmed, lower-cased prefix,
// sorted; none for an empty prefix. Views into the word lists.
[[nodiscard]] std::vector<std::string_view> suggest(std::string_view prefix, std::size_t n);

enum class DecodeError : std::uint8_t {
  BadKey = 0,     // not 24 words, a word in no list, a refused QR version or a wrong check
  MixedLang = 1,  // 24 known words, but not all of one list
};

struct Decoded {
  Secret<32> key;
  std::size_t lang = 0;  // the list that decoded it
};
// A phrase, or its QR text ("wexmor-recovery:" with or without "1:"), back to the
// key. Lists are tried in language order; a wrong check byte in the first list
// that knows all 24 words fails at once.
[[nodiscard]] std::expected<Decoded, DecodeError> decode_detail(std::string_view text);

// An error of the engine's coded form, "{code}: {message}".
struct CodedText {
  std::string_view code;
  std::string message;
  friend bool operator==(const CodedText&, const CodedText&) = default;
};

// The wait after the n-th counted failure in a row: none up to 3, else
// min(1,000 ms << min(n - 3, 20), 900,000 ms).
[[nodiscard]] std::uint64_t wait_ms(std::uint32_t failures);

// The limiter on wrong recovery keys: a time before which attempts are refused and
// the count of failures since the last success, under one mutex.
class Throttle {
 public:
  struct State {
    std::uint64_t until = 0;     // Unix ms
    std::uint32_t failures = 0;  // saturates
    friend bool operator==(const State&, const State&) = default;
  };

  // The time until which an attempt at now_ms is refused; nothing when it may run
  // (now_ms equal to until may).
  [[nodiscard]] std::optional<std::uint64_t> refused_until(std::uint64_t now_ms) const;
  void succeeded();
  // Counts one failure at now_ms and starts its wait.
  void failed(std::uint64_t now_ms);
  [[nodiscard]] State state() const;

 private:
  mutable std::mutex mu_;
  State state_;
};

// The process-wide limiter that every recovery-key method shares; zero at start,
// never stored.
[[nodiscard]] Throttle& throttle();

// A failed check: the caller's error and whether it counts as a wrong key.
template <class E>
struct Miss {
  E error;
  bool counts = false;
};

// "RATE_LIMITED: too many wrong keys; try again at {until}".
[[nodiscard]] CodedText rate_limited(std::uint64_t until);

// One guarded attempt at now_ms (the engine's millisecond clock, read just before).
// check() returns std::expected<T, Miss<E>>; while the limiter refuses, check is
// not run, nothing changes and the answer is refuse(until). Otherwise check runs
// without the lock held: success clears the limiter, a counted miss adds a failure
// and its wait, any other miss leaves it as it was. The miss's error is returned.
template <class Check, class Refuse, class R = std::invoke_result_t<Check&>,
          class E = decltype(std::declval<typename R::error_type>().error)>
[[nodiscard]] std::expected<typename R::value_type, E> guarded(std::uint64_t now_ms, Check&& check,
                                                               Refuse&& refuse,
                                                               Throttle& limiter = throttle()) {
  if (const auto until = limiter.refused_until(now_ms)) return std::unexpected(refuse(*until));
  R result = check();
  if (result) {
    limiter.succeeded();
    return std::move(*result);
  }
  if (result.error().counts) limiter.failed(now_ms);
  return std::unexpected(std::move(result.error().error));
}

}  // namespace wxr::rkwords

namespace wxr {

// "BAD_KEY: these words are not a Wexmor Recovery Key" or
// "MIXED_LANG: the words come from different languages; use one".
[[nodiscard]] rkwords::CodedText rkwords_error_code(rkwords::DecodeError e);

}  // namespace wxr
