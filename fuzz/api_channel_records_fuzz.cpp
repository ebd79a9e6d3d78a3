// The engine's load of channel and post records from the store. The input is one
// record a line, its key and value split at the first tab. The load never crashes,
// holds at most 500 posts and 256 neighbours a channel, only posts of the channel
// that holds them, and every channel it loads writes a record that loads back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/channels.h"

namespace {

using namespace wxr;

constexpr std::uint64_t kNow = 1'800'000'000'000;

std::vector<api::StoredRecord> split(std::string_view text) {
  std::vector<api::StoredRecord> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t tab = line.find('\t');
    const std::string_view value =
        tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    out.emplace_back(std::string(line.substr(0, tab)), Bytes(value.begin(), value.end()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::ChannelMap map;
  api::load_records(map, split({reinterpret_cast<const char*>(data), size}), kNow);
  for (const auto& [id, ch] : map) {
    if (ch.id() != id || ch.posts().size() > channel::kMaxPosts ||
        ch.neighbours().size() > channel::kMaxNeighbours) {
      __builtin_trap();
    }
    for (const channel::HeldPost& h : ch.posts()) {
      if (h.post.channel != id) __builtin_trap();
    }
    const std::string value = api::channel_record_value(ch);
    api::ChannelMap again;
    api::load_records(again, {{api::channel_record_key(id), Bytes(value.begin(), value.end())}},
                      kNow);
    if (again.size() != 1 || api::channel_record_value(again.begin()->second) != value) {
      __builtin_trap();
    }
  }
  return 0;
}
