#pragma once
// Bencode, the encoding of Mainline DHT (KRPC) messages: the value type B, a
// decoder that refuses hostile input within fixed limits, and a canonical encoder.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace wxr::mainline {

// Decoder limits. The top value has depth 0 and every list element, dictionary key
// and dictionary value one more than its container; a value deeper than kMaxDepth
// is refused, so at most nine containers nest. The encoder does not apply them.
inline constexpr unsigned kMaxDepth = 8;
inline constexpr std::size_t kMaxListLen = 1024;
inline constexpr std::size_t kMaxDictLen = 64;

class B;

// A dictionary: unique byte-string keys, kept in ascending unsigned byte order (a
// key that is a prefix of another sorts first). Small by design (KRPC dictionaries
// hold a handful of keys), so it is a sorted vector rather than a tree.
class BDict {
 public:
  using Entry = std::pair<Bytes, B>;

  BDict() = default;

  // The value under key, or nullptr. The pointer lives until the next change.
  [[nodiscard]] const B* find(ByteView key) const;
  [[nodiscard]] const B* find(std::string_view key) const { return find(as_bytes(key)); }
  // Stores value under key, replacing an earlier value under the same key.
  void insert_or_assign(Bytes key, B value);
  void insert_or_assign(std::string_view key, B value);

  // Defined after B, which must be complete first.
  using const_iterator = std::vector<Entry>::const_iterator;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;

  friend bool operator==(const BDict& a, const BDict& b);

 private:
  std::vector<Entry> entries_;
};

// A bencoded value: exactly one of an integer, a byte string, a list or a
// dictionary. A value owns its children; copies are deep.
class B {
 public:
  using Int = std::int64_t;
  using Bytes = wxr::Bytes;
  using List = std::vector<B>;
  using Dict = BDict;

  // Implicit, so that messages are written as data: dict({{"seq", B(seq)}}).
  // A default value is the integer 0.
  B() : v_(Int{0}) {}
  B(Int i) : v_(i) {}
  B(int i) : v_(Int{i}) {}
  B(Bytes b) : v_(std::move(b)) {}
  B(ByteView b) : v_(Bytes(b.begin(), b.end())) {}
  B(List l) : v_(std::move(l)) {}
  B(Dict d) : v_(std::move(d)) {}
  // The bytes of a text (method names, error messages, keys).
  static B text(std::string_view s) { return B(wxr::as_bytes(s)); }

  [[nodiscard]] bool is_int() const { return std::holds_alternative<Int>(v_); }
  [[nodiscard]] bool is_bytes() const { return std::holds_alternative<Bytes>(v_); }
  [[nodiscard]] bool is_list() const { return std::holds_alternative<List>(v_); }
  [[nodiscard]] bool is_dict() const { return std::holds_alternative<Dict>(v_); }

  // The held variant, or nullptr when the value is of another kind.
  [[nodiscard]] const Int* as_int() const { return std::get_if<Int>(&v_); }
  [[nodiscard]] const Bytes* as_bytes() const { return std::get_if<Bytes>(&v_); }
  [[nodiscard]] const List* as_list() const { return std::get_if<List>(&v_); }
  [[nodiscard]] const Dict* as_dict() const { return std::get_if<Dict>(&v_); }

  // Dictionary lookup: the value under key, or nullptr when this is not a
  // dictionary or holds no such key.
  [[nodiscard]] const B* get(std::string_view key) const;
  // Typed lookups: nothing unless the key holds a value of that kind (and, for
  // bytes_of, exactly len bytes). Views point into this value.
  [[nodiscard]] std::optional<ByteView> bytes_at(std::string_view key) const;
  [[nodiscard]] std::optional<ByteView> bytes_of(std::string_view key, std::size_t len) const;
  [[nodiscard]] std::optional<Int> int_at(std::string_view key) const;
  template <std::size_t N>
  [[nodiscard]] std::optional<ByteArray<N>> array_at(std::string_view key) const {
    auto b = bytes_of(key, N);
    if (!b) return std::nullopt;
    ByteArray<N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }

  // Appends the canonical bencoding (dictionary keys ascending, shortest integer
  // form) to out. Cannot fail.
  void encode(Bytes& out) const;
  // The canonical bencoding in a new vector.
  [[nodiscard]] Bytes to_vec() const;

  friend bool operator==(const B& a, const B& b) { return a.v_ == b.v_; }

 private:
  std::variant<Int, Bytes, List, Dict> v_;
};

inline std::size_t BDict::size() const { return entries_.size(); }
inline bool BDict::empty() const { return entries_.empty(); }
inline BDict::const_iterator BDict::begin() const { return entries_.begin(); }
inline BDict::const_iterator BDict::end() const { return entries_.end(); }

// A decoded value and the number of input bytes it took.
struct Decoded {
  B value;
  std::size_t consumed = 0;
};

// Decodes the first value of data; bytes after it are not examined. Nothing when
// the input is refused: empty or truncated input, a byte that starts no value, a
// malformed or out-of-range integer or length, a non-string dictionary key, a
// list over 1,024 elements, a dictionary over 64 distinct keys, or nesting deeper
// than kMaxDepth. Lenient where canonical bencode is strict: leading zeros, "+"
// and "-0" in integers, unsorted keys, and repeated keys (the last one wins).
// Nothing partial is returned. Recursion is bounded by the depth limit, and no
// byte string is allocated before its length is checked against the input.
// Callers pass depth 0.
[[nodiscard]] std::optional<Decoded> decode(ByteView data, unsigned depth = 0);

// A dictionary from (text key, value) pairs; keys are the bytes of their text. A
// repeated key keeps the last value.
[[nodiscard]] B dict(std::initializer_list<std::pair<std::string_view, B>> pairs);

}  // namespace wxr::mainline
