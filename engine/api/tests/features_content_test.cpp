// The pure parts of the feature methods: poll indexes and their table, live
// tracks, the live-location pace, GIF facts and the group-name cut.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <vector>

#include "api/features_polls.h"
#include "api/methods/content.h"
#include "api/methods/groups.h"
#include "api/tests/content_fixture.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using features::PollIdx;
using features::PollTable;

const ByteArray<32> kAuthor = id32(0x10);
const ByteArray<32> kA = id32(0x20);
const ByteArray<32> kB = id32(0x30);
const ByteArray<32> kStranger = id32(0x40);
const std::set<ByteArray<32>> kEligible{kAuthor, kA, kB};
const ByteArray<16> kPollId = id16(0xAB);
const std::string kPoll = hex_lower(kPollId);

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

Entry poll_msg(const Json& q, const Json& o, bool multiple = false, std::uint8_t id = 0xAB) {
  return entry(id, kAuthor, 1, {{"t", "poll"}, {"q", q}, {"o", o}, {"m", multiple}});
}
Entry vote(std::uint8_t id, const ByteArray<32>& who, std::uint64_t lamport, const Json& c,
           const std::string& poll = kPoll) {
  return entry(id, who, lamport, {{"t", "vote"}, {"poll", poll}, {"c", c}});
}
Entry close_by(std::uint8_t id, const ByteArray<32>& who, std::uint64_t lamport) {
  return entry(id, who, lamport, {{"t", "pollclose"}, {"poll", kPoll}});
}
const Json kFour = {"a", "b", "c", "d"};

struct Want {
  std::vector<std::uint32_t> counts;
  std::uint32_t total = 0;
  bool closed = false;
};

TEST(PollIdx, CountsWhatEachCallFound) {
  const Entry poll = poll_msg("Lunch?", kFour);
  struct Case {
    const char* name;
    std::vector<std::vector<Entry>> calls;  // entries that arrive before each call
    std::optional<Want> want;               // after the last call; none: no poll
    std::string poll_text = kPoll;
  };
  const Case cases[] = {
      {"an empty question", {{poll_msg(" \t", kFour)}}, std::nullopt},
      {"one option", {{poll_msg("Q", {"a"})}}, std::nullopt},
      {"two equal options", {{poll_msg("Q", {"a", "a "})}}, std::nullopt},
      {"no poll message", {{vote(2, kA, 2, {0})}}, std::nullopt},
      {"option 5 of four keeps the earlier vote",
       {{poll, vote(2, kA, 2, {1}), vote(3, kA, 3, {5})}},
       Want{{0, 1, 0, 0}, 1}},
      {"two choices in a single-choice poll keep the earlier vote",
       {{poll, vote(2, kA, 2, {0}), vote(3, kA, 3, {0, 1})}},
       Want{{1, 0, 0, 0}, 1}},
      {"several choices where allowed",
       {{poll_msg("Q", kFour, true), vote(2, kA, 2, {0, 1, 1, 300, -1, "x"})}},
       Want{{1, 1, 0, 0}, 1}},
      {"no choices uncounts",
       {{poll, vote(2, kA, 2, {0}), vote(3, kA, 3, Json::array())}},
       Want{{0, 0, 0, 0}, 0}},
      {"a non-member is ignored", {{poll, vote(2, kStranger, 2, {0})}}, Want{{0, 0, 0, 0}, 0}},
      {"a close by another identity does nothing",
       {{poll, close_by(2, kA, 2)}, {vote(3, kB, 9, {2})}},
       Want{{0, 0, 1, 0}, 1}},
      {"after the author's close later votes change nothing",
       {{poll, vote(2, kA, 2, {0}), close_by(3, kAuthor, 5)}, {vote(4, kB, 9, {1})}},
       Want{{1, 0, 0, 0}, 1, true}},
      {"a vote first seen after the close's call does not count, whatever its time",
       {{poll, close_by(3, kAuthor, 5)}, {vote(4, kB, 1, {1})}},
       Want{{0, 0, 0, 0}, 0, true}},
      {"in the close's own call a vote counts up to the close's time",
       {{poll, close_by(3, kAuthor, 5), vote(4, kA, 5, {0}), vote(5, kB, 6, {1})}},
       Want{{1, 0, 0, 0}, 1, true}},
      {"the earliest of the author's closes holds",
       {{poll, vote(2, kA, 4, {0}), close_by(3, kAuthor, 7), close_by(4, kAuthor, 3)}},
       Want{{0, 0, 0, 0}, 0, true}},
      {"an upper-case poll text matches no lower-case vote",
       {{poll, vote(2, kA, 2, {0})}},
       Want{{0, 0, 0, 0}, 0},
       upper(kPoll)},
  };
  for (const Case& c : cases) {
    PollIdx idx;
    std::vector<Entry> log;
    for (const auto& arrived : c.calls) {
      log.insert(log.end(), arrived.begin(), arrived.end());
      idx.scan(log, kPollId, c.poll_text);
    }
    const auto t = idx.result(kEligible);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->counts, c.want->counts) << c.name;
    EXPECT_EQ(t->voter_count, c.want->total) << c.name;
    EXPECT_EQ(t->closed, c.want->closed) << c.name;
  }
}

TEST(PollTable, EmptiesAt257IndexesAndKeepsClosedTallies) {
  PollTable table;
  const ConvId conv = id16(0xC0);
  std::vector<Entry> log = {poll_msg("Lunch?", kFour), vote(2, kA, 2, {0}), close_by(3, kAuthor, 5),
                            poll_msg("Open?", kFour, false, 6),
                            vote(7, kB, 2, {3, 2}, hex_lower(id16(6)))};
  const auto before = table.tally(conv, kPollId, kPoll, kEligible, log);
  ASSERT_TRUE(before && before->closed);
  const auto open = table.tally(conv, id16(6), hex_lower(id16(6)), kEligible, log);
  ASSERT_TRUE(open && !open->closed);
  // Rebuilt from scratch, this late vote would be weighed by time alone and count.
  log.push_back(vote(8, kB, 1, {1}));
  for (int i = 0; i < 256; ++i) {
    ByteArray<16> other{};
    other[0] = 0xEE;
    other[1] = static_cast<std::uint8_t>(i);
    (void)table.tally(conv, other, hex_lower(other), kEligible, log);
  }
  EXPECT_LT(table.size(), features::kPollIndexes);  // emptied once it held 257
  EXPECT_EQ(table.tally(conv, kPollId, kPoll, kEligible, log), before);
  EXPECT_EQ(table.tally(conv, id16(6), hex_lower(id16(6)), kEligible, log), open);
}

TEST(LiveTracks, StartsUpdatesAndStops) {
  const std::uint64_t now = 10'000'000;
  const auto loc = [](std::uint8_t id, const ByteArray<32>& who, std::uint64_t t, Json live,
                      double lat = 1.5) {
    Entry e = entry(id, who, id, {{"t", "loc"}, {"lat", lat}, {"lon", 2.5}, {"live", live}});
    e.time_ms = t;
    return e;
  };
  const std::vector<Entry> entries = {
      loc(1, kA, now - 1000, {{"id", "a"}, {"win", 900}}),
      loc(2, kB, now - 900, {{"id", "a"}, {"seq", 1}}, 9.0),  // another owner: ignored
      loc(3, kA, now + 5000, {{"id", "a"}, {"seq", 2}}, 3.25),
      loc(4, kA, now - 500, {{"id", "short"}, {"win", 600}}),
      loc(5, kB, now - 400, {{"id", "b"}, {"seq", 0}, {"win", 3600}}),
      entry(6, kA, 6, {{"t", "locstop"}, {"id", "b"}}),  // not the owner
      loc(7, kA, now - 300, {{"id", "c"}, {"win", 28800}}),
      entry(8, kA, 8, {{"t", "locstop"}, {"id", "c"}}),
      loc(9, kA, now - 200, {{"id", "late"}, {"seq", 3}, {"win", 900}}),
      loc(10, kA, now, {{"id", "bad"}, {"win", 900}}, 91),
  };
  const auto tracks = features::live_tracks(entries, now);
  ASSERT_TRUE(tracks.contains("a"));
  const rich::LiveTrack& a = tracks.at("a");
  EXPECT_EQ(a.id, kA);
  EXPECT_EQ(a.last_seq, 2u);
  EXPECT_EQ(a.point.latitude, 3.25);
  EXPECT_EQ(a.point.accuracy, 50);
  EXPECT_EQ(a.ends_at, now - 1000 + 900'000);
  EXPECT_FALSE(tracks.contains("short"));
  EXPECT_TRUE(tracks.at("b").active(now));
  EXPECT_FALSE(tracks.at("c").active(now));
  EXPECT_FALSE(tracks.contains("late"));
  EXPECT_FALSE(tracks.contains("bad"));
}

TEST(LocationInterval, Table) {
  struct Case {
    Json params;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {{{"speedMps", 10}, {"battery", 10}, {"screenOn", false}}, 90},
      {{{"battery", 10}, {"screenOn", false}}, 600},
      {Json::array(), 120},
      {Json(), 120},
      {Json::object(), 120},
      {{{"speedMps", 5}}, 30},
      {{{"speedMps", 1}}, 120},
      {{{"speedMps", "fast"}}, 120},
      {{{"speedMps", 9}, {"battery", 20}}, 30},
      {{{"speedMps", 9}, {"battery", 20}, {"screenOn", 0}}, 30},
      {{{"battery", 5}, {"charging", true}, {"screenOn", false}}, 120},
      {{{"battery", 5}, {"charging", 1}}, 480},
      {{{"battery", -3}, {"speedMps", 2}}, 30},
      {{{"battery", 14.5}, {"speedMps", 2}}, 30},
      {{{"battery", 1000}, {"speedMps", 2}}, 30},
  };
  for (const Case& c : cases) {
    // As a request carries it: non-negative integers read back as unsigned.
    EXPECT_EQ(features::location_interval(Json::parse(c.params.dump())), c.secs) << c.params.dump();
  }
}

Bytes gif(std::uint16_t w, std::uint16_t h, std::size_t frames) {
  Bytes b = {'G',
             'I',
             'F',
             '8',
             '9',
             'a',
             static_cast<std::uint8_t>(w),
             static_cast<std::uint8_t>(w >> 8),
             static_cast<std::uint8_t>(h),
             static_cast<std::uint8_t>(h >> 8),
             0,
             0,
             0};
  for (std::size_t i = 0; i < frames; ++i) {
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0});
  }
  b.push_back(0x3B);
  return b;
}

TEST(GifFacts, Table) {
  const Bytes twelve = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0};
  EXPECT_EQ(features::gif_facts(twelve), Json({{"gif", false}}));
  EXPECT_EQ(features::gif_facts(as_bytes(std::string_view("not a picture at all"))),
            Json({{"gif", false}}));
  EXPECT_EQ(features::gif_facts(gif(320, 200, 2)),
            Json({{"gif", true}, {"w", 320}, {"h", 200}, {"frames", 2}, {"autoplay", true}}));
  EXPECT_EQ(features::gif_facts(gif(4, 4, 1001))["autoplay"], false);
  EXPECT_EQ(features::gif_facts(gif(4, 4, 1000))["autoplay"], true);
  EXPECT_EQ(features::gif_facts(gif(4096, 4097, 1))["autoplay"], false);
}

TEST(GroupName, CutByCharacters) {
  const std::string e_acute = "\xC3\xA9";
  std::string mixed;
  for (int i = 0; i < 50; ++i) mixed += "a" + e_acute;  // 100 characters, 150 bytes
  const std::string kept = first_chars(mixed, kGroupNameChars);
  std::string want;
  for (int i = 0; i < 40; ++i) want += "a" + e_acute;
  EXPECT_EQ(kept, want);
  EXPECT_EQ(first_chars("short", 80), "short");
  EXPECT_EQ(first_chars(std::string(80, 'x'), 80), std::string(80, 'x'));
  EXPECT_EQ(first_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace wxr::api
