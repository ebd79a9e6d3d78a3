#pragma once
// The local search index: an in-memory inverted index from normalised words to the
// messages that contain them, with prefix matching on a query's last word. It is
// rebuilt from the conversation logs and never stored or sent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace wxr::search {

using Id16 = ByteArray<16>;

struct Doc {
  Id16 conversation{};
  Id16 message{};
  std::uint64_t time = 0;  // message time in milliseconds; newer sorts first

  friend bool operator==(const Doc&, const Doc&) = default;
};

inline constexpr std::size_t kMaxTokenChars = 40;

// The words of text in order, duplicates kept: runs of Unicode letters and numbers
// after lowercasing, with the common Latin accents folded (é → e, ñ → n, ø → o ...),
// each cut to its first 40 characters. Any other character separates words; so do
// ill-formed UTF-8 bytes. Locale-independent.
[[nodiscard]] std::vector<std::string> tokens(std::string_view text);

class Index {
 public:
  Index() = default;

  // Indexes one message under text, replacing what was indexed for its message id.
  void put(const Doc& doc, std::string_view text);
  // Forgets a message; absent ids are fine.
  void remove(const Id16& message);
  // The messages holding every word of text, the last word as a prefix, newest
  // first (equal times in indexing order), only of conversation when given, at
  // most limit of them. No words → nothing.
  [[nodiscard]] std::vector<Doc> query(std::string_view text,
                                       const std::optional<Id16>& conversation,
                                       std::size_t limit) const;
  // Ascending distinct document numbers of every token beginning with prefix.
  [[nodiscard]] std::vector<std::uint32_t> postings(std::string_view prefix) const;

  // Live messages, and slots held (live plus dead ones awaiting compaction).
  [[nodiscard]] std::size_t size() const { return ids_.size(); }
  [[nodiscard]] std::size_t slots() const { return docs_.size(); }

 private:
  void compact();
  [[nodiscard]] const std::vector<std::uint32_t>* exact(const std::string& token) const;

  std::vector<std::optional<Doc>> docs_;        // position = document number
  std::map<Id16, std::uint32_t> ids_;           // message id → current number
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> postings_;
};

}  // namespace wxr::search
