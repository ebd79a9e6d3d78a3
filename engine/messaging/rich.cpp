#include "messaging/rich.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/hex.h"
#include "base/wire.h"
#include "store/store.h"
#include "messaging/text.h"

namespace wxr::rich {

namespace {

bool text_ok(std::string_view s, std::size_t max_chars) {
  return store::is_utf8(as_bytes(s)) && text::length(s) <= max_chars && !text::trim(s).empty();
}

// Sorted distinct choices, or nothing when one names no option or a single-choice
// poll gets two.
std::optional<std::vector<std::uint8_t>> clean_choices(const PollDef& poll, const Vote& v) {
  std::vector<std::uint8_t> c = v.choices;
  std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  if (!c.empty() && c.back() >= poll.options.size()) return std::nullopt;
  if (!poll.multiple && c.size() > 1) return std::nullopt;
  return c;
}

bool newer(const Vote& v, const Vote& kept) {
  if (v.time != kept.time) return v.time > kept.time;
  return v.id > kept.id;
}

// Skips data sub-blocks up to their zero-length terminator; false when cut off.
bool skip_sub_blocks(ByteView b, std::size_t& pos) {
  while (pos < b.size()) {
    const std::size_t n = b[pos];
    ++pos;
    if (n == 0) return true;
    if (b.size() - pos < n) return false;
    pos += n;
  }
  return false;
}

std::size_t colour_table_size(std::uint8_t flags) {
  return (flags & 0x80) ? 3u * (2u << (flags & 0x07)) : 0;
}

}  // namespace

bool PollDef::valid() const {
  if (!text_ok(question, kMaxQuestionChars)) return false;
  if (options.size() < kMinOptions || options.size() > kMaxOptions) return false;
  std::vector<std::string_view> seen;
  for (const std::string& o : options) {
    if (!text_ok(o, kMaxOptionChars)) return false;
    const std::string_view t = text::trim(o);
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) return false;
    seen.push_back(t);
  }
  return true;
}

Tally tally(const PollDef& poll, std::span<const Vote> votes, const std::set<Identity32>& eligible,
            bool closed, std::uint64_t close_time) {
  struct Kept {
    const Vote* vote;
    std::vector<std::uint8_t> choices;
  };
  std::map<Identity32, Kept> kept;  // ascending voter order for the count below
  for (const Vote& v : votes) {
    if (!eligible.contains(v.voter)) continue;
    if (closed && v.time > close_time) continue;
    auto choices = clean_choices(poll, v);
    if (!choices) continue;
    auto it = kept.find(v.voter);
    if (it == kept.end()) {
      kept.emplace(v.voter, Kept{&v, std::move(*choices)});
    } else if (newer(v, *it->second.vote)) {
      it->second = Kept{&v, std::move(*choices)};
    }
  }
  Tally t;
  t.counts.assign(poll.options.size(), 0);
  t.voters.assign(poll.options.size(), {});
  t.closed = closed;
  for (const auto& [voter, k] : kept) {
    if (k.choices.empty()) continue;
    ++t.voter_count;
    for (std::uint8_t c : k.choices) {
      ++t.counts[c];
      t.voters[c].push_back(voter);
    }
  }
  return t;
}

std::optional<Identity32> unhex32(std::string_view text) {
  return hex_array<32>(text, HexCase::Either);
}

std::vector<Identity32> mentions(std::span<const std::string> texts) {
  std::vector<Identity32> out;
  const std::size_t n = std::min(texts.size(), kMaxMentionTexts);
  for (std::size_t i = 0; i < n && out.size() < kMaxMentions; ++i) {
    auto id = unhex32(texts[i]);
    if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

std::optional<Point> clean_point(double latitude, double longitude, double accuracy) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return std::nullopt;
  if (std::fabs(latitude) > 90.0 || std::fabs(longitude) > 180.0) return std::nullopt;
  Point p;
  p.accuracy = std::isfinite(accuracy) ? std::round(std::clamp(accuracy, 1.0, 10'000.0)) : 100.0;
  p.latitude = std::round(latitude * 100'000.0) / 100'000.0;
  p.longitude = std::round(longitude * 100'000.0) / 100'000.0;
  return p;
}

std::optional<LiveTrack> LiveTrack::start(const Identity32& id, std::uint64_t t,
                                          std::uint32_t window_s, std::uint64_t now,
                                          const Point& point) {
  if (window_s != 900 && window_s != 3'600 && window_s != 28'800) return std::nullopt;
  if (t > now && t - now > kMaxStartAheadMs) return std::nullopt;
  const std::uint64_t window_ms = std::uint64_t{window_s} * 1'000;
  if (t > UINT64_MAX - window_ms) return std::nullopt;  // an end time past the clock's range
  if (t + window_ms <= now) return std::nullopt;        // already over
  auto p = clean_point(point.latitude, point.longitude, point.accuracy);
  if (!p) return std::nullopt;
  LiveTrack track;
  track.id = id;
  track.ends_at = t + window_ms;
  track.point = *p;
  return track;
}

bool LiveTrack::update(const Identity32& from, std::uint64_t seq, std::uint64_t time,
                       const Point& p) {
  if (from != id || seq <= last_seq || stopped || time >= ends_at) return false;
  auto cleaned = clean_point(p.latitude, p.longitude, p.accuracy);
  if (!cleaned) return false;
  last_seq = seq;
  point = *cleaned;
  return true;
}

std::optional<GifFacts> gif_info(ByteView b) {
  if (b.size() < 13) return std::nullopt;
  const std::string_view sig(reinterpret_cast<const char*>(b.data()), 6);
  if (sig != "GIF89a" && sig != "GIF87a") return std::nullopt;
  GifFacts f;
  f.width = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  f.height = static_cast<std::uint16_t>(b[8] | b[9] << 8);
  std::size_t pos = 13;
  const std::size_t global = colour_table_size(b[10]);
  if (b.size() - pos < global) return std::nullopt;
  pos += global;
  while (pos < b.size()) {
    const std::uint8_t kind = b[pos++];
    if (kind == 0x3B) break;
    if (kind == 0x21) {
      if (pos >= b.size()) return std::nullopt;
      ++pos;  // label
      if (!skip_sub_blocks(b, pos)) return std::nullopt;
    } else if (kind == 0x2C) {
      // 9 descriptor bytes after the separator: position, size, flags.
      if (b.size() - pos < 9) return std::nullopt;
      const std::size_t local = colour_table_size(b[pos + 8]);
      pos += 9;
      if (b.size() - pos < local) return std::nullopt;
      pos += local;
      if (pos >= b.size()) return std::nullopt;
      ++pos;  // code size
      if (!skip_sub_blocks(b, pos)) return std::nullopt;
      ++f.frames;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace wxr::rich
