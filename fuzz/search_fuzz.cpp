// The search index on arbitrary text: input split at NUL bytes gives messages to
// index (every third one re-put, every fifth removed) and a final query. Every
// result must contain the query's words and come newest first.
//
// Keeps nothing between inputs. The index is made per input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messaging/search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::string query = parts.back();
  parts.pop_back();

  search::Index ix;
  std::map<std::uint8_t, std::string> live;  // message id → its current text
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto m = static_cast<std::uint8_t>(i % 7);
    search::Doc d;
    d.message[0] = m;
    d.conversation[0] = static_cast<std::uint8_t>(i % 2);
    d.time = parts[i].size() % 4;
    ix.put(d, parts[i]);
    live[m] = parts[i];
    if (i % 5 == 4) {
      ix.remove(d.message);
      live.erase(m);
    }
  }

  const auto words = search::tokens(query);
  for (const auto& w : words) {
    if (w.empty()) __builtin_trap();
  }
  const auto found = ix.query(query, std::nullopt, 5);
  if (found.size() > 5 || (words.empty() && !found.empty())) __builtin_trap();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && found[i - 1].time < found[i].time) __builtin_trap();
    auto it = live.find(found[i].message[0]);
    if (it == live.end()) __builtin_trap();  // a removed message came back
    const auto have = search::tokens(it->second);
    for (std::size_t w = 0; w < words.size(); ++w) {
      const bool last = w + 1 == words.size();
      const bool ok = std::any_of(have.begin(), have.end(), [&](const std::string& h) {
        return last ? h.starts_with(words[w]) : h == words[w];
      });
      if (!ok) __builtin_trap();
    }
  }
  return 0;
}
