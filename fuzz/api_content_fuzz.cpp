// What the feature methods read from message bodies that peers wrote: the search
// index build, a poll index over two calls and the live tracks. The input is a
// conversation: lines, each "<author byte><body>"; the first line's id is the poll.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/features_polls.h"
#include "api/features_search.h"
#include "api/methods/content.h"
#include "base/wire.h"

namespace api = wxr::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<wxr::Entry> entries;
  std::map<wxr::ConvId, wxr::ConversationLog> logs;
  std::size_t start = 0;
  while (start < input.size() && entries.size() < 256) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    wxr::Entry e;
    e.sender.fill(static_cast<std::uint8_t>(line[0]));
    e.body.assign(line.begin() + 1, line.end());
    e.message_id[0] = static_cast<std::uint8_t>(entries.size());
    e.counter = entries.size() + 1;
    e.time_ms = 1'000'000 + 1000 * entries.size();
    entries.push_back(e);
    (void)logs[wxr::ConvId{}].append(e);
  }
  const wxr::search::Index index = api::features::build_index(logs);
  if (index.size() > entries.size()) std::abort();
  (void)index.query("a", std::nullopt, 10);
  if (entries.empty()) return 0;
  const wxr::MessageId poll = entries[0].message_id;
  const std::string text = wxr::hex_lower(poll);
  api::features::PollIdx idx;
  idx.scan(std::span(entries).first(entries.size() / 2), poll, text);
  idx.scan(entries, poll, text);
  std::set<wxr::Identity32> eligible;
  for (const wxr::Entry& e : entries) eligible.insert(e.sender);
  if (const auto t = idx.result(eligible); t && t->counts.size() != idx.def->poll.options.size()) {
    std::abort();
  }
  (void)api::features::live_tracks(entries, 1'100'000);
  return 0;
}
