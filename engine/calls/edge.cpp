/*
 * Decides how a relay node shares its upload among children, and which peers to try, avoid or
 * recommend. The capacity rules start from one figure, the summed cost of the present children,
 * and ask whether the rest of a budget covers one more. Admission tries video first and falls back
 * to audio only during a failover. The peer rules work on lists and maps owned by the caller, and
 * only the refusal table keeps state between calls. No clock is read here; callers pass the time
 * in.
 */
#include "calls/edge.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wxr::calls::edge {
namespace {

// now - then, 0 when the clock reads earlier than then.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The limit is strict: a report exactly 1,500 ms old no longer counts. One stamped later than now
// has age 0 and is fresh.
bool fresh(const EdgeChild& child, std::uint64_t now) { return age(now, child.last) < kFreshMs; }

}  // namespace

std::uint32_t EdgeCapacity::load_kbps(const EdgeChild& child) {
  switch (child.slot) {
    case Slot::Full:
      return child.lo ? kFullLoKbps : kFullKbps;
    case Slot::Low:
      return kLowKbps;
    case Slot::Audio:
      return kAudioKbps;
  }
  // Reached only by a value outside the enumerators, which is charged the dearest rate.
  return kFullLoKbps;
}

double EdgeCapacity::load() const {
  double sum = 0;
  for (const auto& [id, child] : children) sum += load_kbps(child);
  return sum;
}

double EdgeCapacity::budget() const {
  if (metered) return 0;
  return upload_share.value_or(super_relay ? kShareSuper : kShare) * upload_kbps;
}

std::size_t EdgeCapacity::max_children() const {
  return super_relay ? kMaxChildrenSuper : kMaxChildren;
}

// With 4,000 kbps and the default share the budget is 3,000: the first joiner gets Full (1,592),
// and the 1,408 left gives the next one Low.
std::optional<Slot> EdgeCapacity::room(bool low) const {
  if (children.size() >= max_children()) return std::nullopt;
  // Audio children are admitted against a larger share than the defaults here, so the load can
  // exceed this budget. The result is then negative and both tests fail.
  const double free = budget() - load();
  if (!low && free >= kFullKbps) return Slot::Full;
  if (free >= kLowKbps) return Slot::Low;
  return std::nullopt;
}

bool EdgeCapacity::audio_room() const {
  const auto audio = std::count_if(children.begin(), children.end(),
                                   [](const auto& kv) { return kv.second.slot == Slot::Audio; });
  if (static_cast<std::size_t>(audio) >= kMaxAudioChildren) return false;
  // The load includes video children. With 1,000 kbps and three low children (636), 264 of the 900
  // is left, which holds six audio children.
  const double cap = metered ? 0.0 : kAudioShare * upload_kbps;
  return cap - load() >= kAudioKbps;
}

std::optional<Slot> EdgeCapacity::admit(bool low, bool failing_over) const {
  if (auto slot = room(low)) return slot;
  if (failing_over && audio_room()) return Slot::Audio;
  return std::nullopt;
}

// With 10,000 kbps, the default share and one full child, 7,500 - 1,592 leaves 5,908, or three
// slots; a fresh report of 2 from that child makes 5.
std::uint32_t EdgeCapacity::spare(std::uint64_t now) const {
  // A share given from outside may be anything; NaN counts as no room and a huge
  // quotient saturates rather than overflowing the conversion.
  const double slots = std::floor((budget() - load()) / kFullKbps);
  std::uint64_t own = 0;
  // As a double this maximum rounds up to 2^63, so a quotient below it converts without overflow.
  if (slots >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    own = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else if (slots > 0) {
    own = static_cast<std::uint64_t>(slots);
  }
  const std::size_t places =
      max_children() > children.size() ? max_children() - children.size() : 0;
  own = std::min<std::uint64_t>(own, places);
  for (const auto& [id, child] : children) {
    // A stale child adds nothing, yet still uses up its load and its place.
    if (fresh(child, now)) own += child.spare;
    // Checking after each addition keeps the 64-bit sum far from wrapping, however large the
    // reports are.
    if (own >= kMaxSpare) return kMaxSpare;
  }
  return static_cast<std::uint32_t>(own);
}

// The ids are copies, so the caller can erase from the map while walking the result.
std::vector<std::string> EdgeCapacity::dead_children(std::uint64_t now) const {
  std::vector<std::string> dead;
  for (const auto& [id, child] : children) {
    if (age(now, child.last) > kDeadMs) dead.push_back(id);
  }
  return dead;  // the map already iterates in byte order
}

void Backoff::refuse(std::string_view id, std::uint64_t now) {
  if (until_.size() >= kPruneAt) {
    // Entries still in force stay, so the table can grow past the threshold. The comparison
    // mirrors skipped: an entry whose time equals now has expired.
    std::erase_if(until_, [now](const auto& kv) { return kv.second <= now; });
  }
  // Near the top of the range the sum would wrap to a small number; now is stored instead, which
  // backs off nothing.
  const std::uint64_t until =
      now > std::numeric_limits<std::uint64_t>::max() - kBackoffMs ? now : now + kBackoffMs;
  until_.insert_or_assign(std::string(id), until);
}

// An id refused at 1,000 is skipped up to 8,999 and can be tried again at 9,000.
bool Backoff::skipped(std::string_view id, std::uint64_t now) const {
  const auto it = until_.find(id);
  return it != until_.end() && now < it->second;
}

std::optional<std::string> warm_target(std::string_view me, std::string_view parent,
                                       std::span<const std::string> up,
                                       std::span<const std::string> sb) {
  if (up.size() >= 2 && up[1] != me && up[1] != parent) return up[1];
  for (const auto& s : sb) {
    if (s != me && s != parent) return s;
  }
  return std::nullopt;
}

std::optional<std::string> next_candidate(std::vector<std::string>& candidates, std::string_view me,
                                          std::optional<std::string_view> parent,
                                          const Children& children, const Backoff& backoff,
                                          std::uint64_t now) {
  std::size_t taken = 0;
  std::optional<std::string> found;
  while (taken < candidates.size() && !found) {
    // Counting the entry before testing it makes the erase below remove the returned one too: from
    // me, a child, x, y the result is x and y stays.
    std::string& c = candidates[taken++];
    if (c == me || children.contains(c) || (parent && c == *parent) || backoff.skipped(c, now)) {
      continue;
    }
    found = std::move(c);
  }
  candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(taken));
  return found;
}

std::vector<std::string> redirect_targets(const Children& children, std::uint64_t now,
                                          std::span<const std::string> extra,
                                          util::Mulberry32& rng) {
  // The pointers refer to the map's own keys, which stay put because the map is not changed here.
  std::vector<std::pair<std::uint32_t, const std::string*>> able;
  for (const auto& [id, child] : children) {
    if (child.spare > 0 && fresh(child, now)) able.emplace_back(child.spare, &id);
  }
  // Ids iterate ascending, so a stable sort by spare alone breaks ties by id.
  std::stable_sort(able.begin(), able.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < able.size() && i < kRedirectPool; ++i) out.push_back(*able[i].second);
  // A Fisher-Yates shuffle from the back. The min keeps j inside the range even if the draw times
  // c rounds up to c.
  for (std::size_t c = out.size(); c >= 2; --c) {
    const double r = rng.next();
    const auto j =
        std::min(static_cast<std::size_t>(std::floor(r * static_cast<double>(c))), c - 1);
    std::swap(out[c - 1], out[j]);
  }
  if (out.size() > kRedirectKeep) out.resize(kRedirectKeep);
  // Added after the cut, so these do not count towards the three kept and are neither shuffled nor
  // checked for duplicates.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> failover_candidates(std::string_view me, std::string_view dead,
                                             std::span<const std::string> up,
                                             std::span<const std::string> sb,
                                             std::string_view root) {
  std::vector<std::string> out;
  const auto consider = [&](const std::string& id) {
    if (id != dead && id != me) out.push_back(id);
  };
  // Starts at 1 because up[0] is the parent, the node being replaced.
  for (std::size_t i = 1; i < up.size() && i <= 2; ++i) consider(up[i]);
  for (const auto& s : sb) consider(s);
  if (out.empty()) out.emplace_back(root);
  return out;
}

}  // namespace wxr::calls::edge
