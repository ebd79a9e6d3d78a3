// Rich-content rules on arbitrary input: the first byte picks the rule (GIF walk,
// poll definition, mentions, position and live track, tally); none may crash and
// each answer must be consistent with its input.
//
// Keeps nothing between inputs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "messaging/rich.h"

namespace {

using namespace wxr;

std::vector<std::string> split(const std::uint8_t* data, std::size_t size, char sep) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

double take_double(const std::uint8_t*& p, std::size_t& n) {
  double d = 0;
  if (n >= sizeof d) {
    std::memcpy(&d, p, sizeof d);
    p += sizeof d;
    n -= sizeof d;
  }
  return d;
}

void fuzz_gif(const std::uint8_t* p, std::size_t n) {
  auto f = rich::gif_info(ByteView(p, n));
  if (f && f->frames > n / 11) __builtin_trap();  // every frame needs 11 bytes at least
}

void fuzz_poll(const std::uint8_t* p, std::size_t n) {
  auto parts = split(p, n, '\0');
  rich::PollDef def{parts[0], {parts.begin() + 1, parts.end()}, n % 2 == 0};
  if (def.valid() && (def.options.size() < 2 || def.options.size() > 12)) __builtin_trap();
}

void fuzz_mentions(const std::uint8_t* p, std::size_t n) {
  auto texts = split(p, n, '\n');
  auto ids = rich::mentions(texts);
  if (ids.size() > rich::kMaxMentions) __builtin_trap();
}

void fuzz_track(const std::uint8_t* p, std::size_t n) {
  const double lat = take_double(p, n), lon = take_double(p, n), acc = take_double(p, n);
  auto pt = rich::clean_point(lat, lon, acc);
  if (pt && (pt->accuracy < 1 || pt->accuracy > 10'000 || !(std::abs(pt->latitude) <= 90))) {
    __builtin_trap();
  }
  std::uint64_t t = 0, now = 0;
  if (n >= 16) {
    std::memcpy(&t, p, 8);
    std::memcpy(&now, p + 8, 8);
    p += 16, n -= 16;
  }
  const std::uint32_t windows[] = {900, 3'600, 28'800, 1'800};
  auto track = rich::LiveTrack::start({}, t, windows[n % 4], now, {lat, lon, acc});
  if (!track) return;
  if (track->ends_at <= now) __builtin_trap();
  while (n >= 24) {
    std::uint64_t seq, time;
    std::memcpy(&seq, p, 8);
    std::memcpy(&time, p + 8, 8);
    p += 16, n -= 16;
    const std::uint64_t before = track->last_seq;
    if (track->update({}, seq, time, {lat, lon, acc}) && track->last_seq <= before) {
      __builtin_trap();
    }
  }
}

void fuzz_tally(const std::uint8_t* p, std::size_t n) {
  if (n < 2) return;
  rich::PollDef def{"q", std::vector<std::string>(p[0] % 14, "o"), (p[1] & 1) != 0};
  const bool closed = (p[1] & 2) != 0;
  p += 2, n -= 2;
  std::vector<rich::Vote> votes;
  while (n >= 4) {  // voter, time, id, choice count, then choices
    rich::Vote v;
    v.voter[0] = p[0] % 6;
    v.time = p[1];
    v.id[0] = p[2];
    std::size_t k = p[3] % 5;
    p += 4, n -= 4;
    for (; k > 0 && n > 0; --k, ++p, --n) v.choices.push_back(*p % 16);
    votes.push_back(std::move(v));
  }
  std::set<rich::Identity32> eligible;
  for (std::uint8_t i = 0; i < 5; ++i) eligible.insert(rich::Identity32{i});
  auto t = rich::tally(def, votes, eligible, closed, 128);
  if (t.counts.size() != def.options.size() || t.voter_count > eligible.size()) __builtin_trap();
  for (std::size_t i = 0; i < t.counts.size(); ++i) {
    if (t.counts[i] != t.voters[i].size() || t.counts[i] > t.voter_count) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* p = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 5) {
    case 0:
      fuzz_gif(p, n);
      break;
    case 1:
      fuzz_poll(p, n);
      break;
    case 2:
      fuzz_mentions(p, n);
      break;
    case 3:
      fuzz_track(p, n);
      break;
    default:
      fuzz_tally(p, n);
      break;
  }
  return 0;
}
