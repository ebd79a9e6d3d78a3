// The search, rich-conversation and poll methods on one engine whose client holds
// fixture conversations (put into its logs as received messages are kept).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/features_search.h"
#include "api/tests/content_fixture.h"
#include "api/tests/engine_fixture.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;

const ConvId kC1 = id16(0xC1);
const ConvId kC2 = id16(0xC2);
const ConvId kBulk = id16(0xC3);
const ByteArray<32> kOther = id32(0x77);

ByteArray<32> own_id(Engine& e) {
  return e.call([](Client& c, std::uint64_t) { return c.id(); });
}

// The ids of the hits, in order.
std::vector<std::string> hit_ids(const Json& hits) {
  std::vector<std::string> out;
  if (!hits.is_array()) return {hits.dump()};
  for (const Json& h : hits) out.push_back(h["id"]);
  return out;
}

std::string hx(std::uint8_t n) { return hex_lower(id16(n)); }

std::vector<Entry> search_fixture(const ByteArray<32>& me) {
  return {
      entry(1, me, 1, {{"t", "text"}, {"text", "hello old words"}}),
      entry(2, me, 2, {{"t", "edit"}, {"target", hx(1)}, {"text", "brand new phrase"}}),
      entry(3, kOther, 3, {{"t", "edit"}, {"target", hx(1)}, {"text", "intruder"}}),
      entry(4, me, 4, {{"t", "text"}, {"text", "delete me please"}}),
      entry(5, kOther, 5, {{"t", "del"}, {"target", hx(4)}}),
      entry(6, me, 6, {{"t", "text"}, {"text", "remove this one"}}),
      entry(7, me, 7, {{"t", "del"}, {"target", hx(6)}}),
      entry(8, me, 8, {{"t", "file"}, {"name", "holiday.jpg"}, {"vo", 1}}),
      entry(9, me, 9, {{"t", "file"}, {"name", "report.pdf"}, {"vo", true}}),
      entry(10, me, 10, {{"t", "loc"}, {"label", "cafe central"}, {"live", {{"id", "x"}}}}),
      entry(11, me, 11, {{"t", "loc"}, {"label", "museum"}, {"live", nullptr}}),
      entry(12, me, 12, {{"t", "poll"}, {"q", "Where for lunch"}, {"o", {"pizza", "sushi"}}}),
      entry(13, me, 13, Json("not json {")),
      entry(14, me, 14, {{"t", "card"}, {"name", "Ada Lovelace"}}),
      entry(15, me, 15, {{"t", "reaction"}, {"text", "ignored kind"}}),
  };
}

TEST(SearchMethod, IndexesByKindAuthorAndLimit) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    auto e = start(t.sub("a"));
    if (!e) return "no engine: " + e.error().shown();
    Engine& a = **e;
    Fails f;
    const ByteArray<32> me = own_id(a);
    put_entries(a, kC1, search_fixture(me), {me, kOther});
    put_entries(a, kC2, {entry(20, me, 1, {{"t", "text"}, {"text", "hello from two"}})});
    std::vector<Entry> bulk;
    for (int i = 0; i < 600; ++i) {
      Entry x = entry(0, me, 1 + i, {{"t", "text"}, {"text", "bulk item"}});
      x.message_id[0] = static_cast<std::uint8_t>(i);
      x.message_id[1] = static_cast<std::uint8_t>(i >> 8);
      x.message_id[2] = 0xB0;
      bulk.push_back(x);
    }
    put_entries(a, kBulk, bulk);

    using Ids = std::vector<std::string>;
    const auto q = [&](const Json& p) { return hit_ids(ask(a, "search", p)); };
    f.eq(q({{"q", "new phrase"}}), Ids{hx(1)}, "an own edit's words");
    f.eq(ask(a, "search", {{"q", "brand"}})[0]["ts"], Json(1002), "an edit sorts by its time");
    f.eq(q({{"q", "old"}}), Ids{}, "the words before the edit");
    f.eq(q({{"q", "intruder"}}), Ids{}, "an edit by another identity");
    f.eq(q({{"q", "delete"}}), Ids{hx(4)}, "a deletion by another identity");
    f.eq(q({{"q", "remove"}}), Ids{}, "an own deletion");
    f.eq(q({{"q", "holiday"}}), Ids{}, "a view-once file");
    f.eq(q({{"q", "report"}}), Ids{hx(9)}, "\"vo\": true is no view-once file");
    f.eq(q({{"q", "cafe"}}), Ids{}, "a live location");
    f.eq(q({{"q", "museum"}}), Ids{hx(11)}, "a fixed location");
    f.eq(q({{"q", "lunch"}}), Ids{hx(12)}, "a poll's question");
    f.eq(q({{"q", "sush"}}), Ids{hx(12)}, "a poll's option, by prefix");
    f.eq(q({{"q", "ada"}}), Ids{hx(14)}, "a card");
    f.eq(q({{"q", "ignored"}}), Ids{}, "another kind");
    f.eq(q({{"q", "hello"}}), Ids{hx(20)}, "hello in the second conversation");
    f.eq(q({{"q", "hello"}, {"conv", hex_lower(kC1)}}), Ids{}, "restricted to one conversation");

    const auto count = [&](const Json& p) {
      const Json r = ask(a, "search", p);
      return r.is_array() ? static_cast<long>(r.size()) : -1L;
    };
    f.eq(count({{"q", "bulk"}, {"limit", 0}}), 0L, "limit 0");
    f.eq(count({{"q", "bulk"}, {"limit", 1000}}), 500L, "limit 1000");
    f.eq(count({{"q", "bulk"}, {"limit", -3}}), 50L, "limit -3");
    f.eq(count({{"q", "bulk"}, {"limit", 2.5}}), 50L, "limit 2.5");
    f.eq(count({{"q", "bulk"}, {"conv", 7}}), 50L, "a conv that is no string");
    f.eq(ask(a, "search", {{"q", "bulk"}, {"conv", "xyz"}}), Json("invalid argument: hex: xyz"),
         "a bad conv");
    f.eq(ask(a, "search", {{"text", "bulk"}}), Json("invalid argument: missing q"), "no q");

    const std::uint64_t builds = a.content().search.builds;
    (void)ask(a, "search", {{"q", "bulk"}});
    (void)ask(a, "search", {{"q", "museum"}});
    f.eq(a.content().search.builds, builds, "no new message, no new build");

    // What "message.forget" does to the client, then the search.
    a.call([](Client& c, std::uint64_t) { (void)c.forget_message(kC1, id16(9)); });
    f.eq(q({{"q", "report"}}), Ids{}, "a forgotten message");
    f.eq(a.content().search.builds, builds + 1, "rebuilt after the forget");
    features::drop_search_index(a);
    f.eq(q({{"q", "museum"}}), Ids{hx(11)}, "rebuilt after a drop");
    f.eq(a.content().search.builds, builds + 2, "a dropped index is rebuilt");
    return f.out;
  });
}

// Reopened, the engine reads a conversation's records only when a view asks for
// them: search and "unread" then answer as they did before the restart.
TEST(SearchMethod, AnswersTheSameAfterAReopen) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    const std::vector<Json> queries = {{{"q", "new phrase"}},
                                       {{"q", "delete"}},
                                       {{"q", "hello"}},
                                       {{"q", "sush"}},
                                       {{"q", "bulk"}, {"limit", 1000}}};
    std::vector<Json> before;
    Json unread;
    {
      auto e = start(t.sub("a"));
      if (!e) return "no engine: " + e.error().shown();
      Engine& a = **e;
      const ByteArray<32> me = own_id(a);
      put_entries(a, kC1, search_fixture(me), {me, kOther}, true);
      put_entries(a, kC2, {entry(20, kOther, 1, {{"t", "text"}, {"text", "hello from two"}})},
                  {me, kOther}, true);
      std::vector<Entry> bulk;
      for (int i = 0; i < 300; ++i) {
        Entry x = entry(0, kOther, 1 + i, {{"t", "text"}, {"text", "bulk item"}});
        x.message_id[0] = static_cast<std::uint8_t>(i);
        x.message_id[1] = static_cast<std::uint8_t>(i >> 8);
        x.message_id[2] = 0xB0;
        bulk.push_back(x);
      }
      put_entries(a, kBulk, bulk, {me, kOther}, true);
      for (const Json& p : queries) before.push_back(ask(a, "search", p));
      unread = ask(a, "unread");
    }
    auto e = start(t.sub("a"));
    if (!e) return "no engine after the restart: " + e.error().shown();
    Engine& a = **e;
    Fails f;
    const auto filled = [&](const ConvId& conv) {
      return a.call([conv](Client& c, std::uint64_t) { return c.find_log(conv)->filled(); });
    };
    f.eq(filled(kBulk), false, "not read at open");
    for (std::size_t i = 0; i < queries.size(); ++i) {
      f.eq(ask(a, "search", queries[i]), before[i], queries[i].dump());
    }
    f.eq(filled(kBulk), true, "read for the search");
    f.eq(unread, ask(a, "unread"), "unread");
    f.eq(unread["total"], Json(303), "the other's messages");
    return f.out;
  });
}

TEST(RichMethods, ViewOnceGifLocationsAndNotifications) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    auto e = start(t.sub("a"));
    if (!e) return "no engine: " + e.error().shown();
    Engine& a = **e;
    Fails f;
    const ByteArray<32> me = own_id(a);
    const std::string me_hex = hex_lower(me);
    const std::uint64_t now = a.now_ms();
    const auto loc = [&](std::uint8_t id, const ByteArray<32>& who, std::uint64_t ms, Json live,
                         double lat) {
      Entry x = entry(id, who, id, {{"t", "loc"}, {"lat", lat}, {"lon", 2}, {"live", live}});
      x.time_ms = ms;
      return x;
    };
    put_entries(a, kC1,
                {
                    entry(0x1E, kOther, 1, {{"t", "file"}, {"name", "secret.png"}, {"vo", 1}}),
                    entry(0x1F, kOther, 2, {{"t", "file"}, {"name", "again.png"}, {"vo", 1}}),
                    entry(0x2A, kOther, 3, {{"t", "file"}, {"name", "plain.png"}}),
                    entry(0x2B, kOther, 4, {{"t", "file"}, {"name", "third.png"}, {"vo", 1}}),
                    entry(0x3A, kOther, 5, {{"t", "text"}, {"text", "hi"}, {"m", {me_hex}}}),
                    entry(0x3B, kOther, 6, {{"t", "text"}, {"text", "all"}, {"all", true}}),
                    loc(0x41, me, now - 1000, {{"id", "t1"}, {"win", 900}}, 1.5),
                    loc(0x42, kOther, now - 900, {{"id", "t1"}, {"seq", 1}}, 9),
                    loc(0x43, me, now - 800, {{"id", "t2"}, {"win", 600}}, 1),
                    loc(0x44, me, now - 700, {{"id", "t3"}, {"win", 3600}}, 1),
                    entry(0x45, me, 0x45, {{"t", "locstop"}, {"id", "t3"}}),
                },
                {me, kOther});

    // View-once.
    write_text(t.sub("pic"), "bytes");
    const Json c1 = hex_lower(kC1);
    f.eq(ask(a, "viewonce.consume", {{"conv", c1}, {"id", hx(0x1E)}, {"path", t.sub("pic")}}),
         Json({{"ok", true}, {"fileDeleted", true}}), "consume with a path");
    f.expect(!std::filesystem::exists(t.sub("pic")), "the file is deleted");
    f.eq(ask(a, "viewonce.consume", {{"conv", c1}, {"id", hx(0x1E)}}),
         Json("NOT_VIEW_ONCE: not a view-once message"), "consumed twice");
    f.eq(ask(a, "viewonce.consume", {{"conv", c1}, {"id", hx(0x2A)}}),
         Json("NOT_VIEW_ONCE: not a view-once message"), "not view-once");
    f.eq(ask(a, "viewonce.consume", {{"conv", c1}, {"id", hx(0x1F)}, {"path", t.sub("none")}}),
         Json({{"ok", true}, {"fileDeleted", false}}), "a failed delete");
    f.eq(ask(a, "viewonce.consume", {{"conv", c1}, {"id", hx(0x2B)}}), Json({{"ok", true}}),
         "no path");
    f.eq(ask(a, "viewonce.state", {{"id", hx(0x1E)}}), Json({{"opened", true}}), "opened");
    std::string upper = hx(0x1E);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    f.eq(ask(a, "viewonce.state", {{"id", upper}}), Json({{"opened", false}}), "upper case");
    f.eq(ask(a, "viewonce.state", {{"id", hx(0x2A)}}), Json({{"opened", false}}), "not opened");
    f.eq(ask(a, "search", {{"q", "secret"}}), Json::array(), "consumed, not found");

    // GIF facts from a file.
    write_text(t.sub("g12"), std::string("GIF89a\x01\x00\x01\x00\x00\x00", 12));
    f.eq(ask(a, "gif.info", {{"path", t.sub("g12")}}), Json({{"gif", false}}), "12 bytes");
    f.eq(ask(a, "gif.info", {{"path", t.sub("none")}}), Json("io: No such file or directory"),
         "no file");
    f.eq(ask(a, "gif.info", Json::object()), Json("invalid argument: missing path"), "no path");

    // Live locations: t1 (its update by another identity ignored); t2's window is
    // no allowed one; t3 was stopped by its owner.
    const Json live = ask(a, "location.live", {{"conv", c1}});
    f.eq(live.size(), 1u, "one live track");
    if (live.size() == 1) {
      f.eq(live[0]["id"], Json("t1"), "track id");
      f.eq(live[0]["owner"], Json(me_hex), "owner");
      f.eq(live[0]["lat"], Json(1.5), "not moved by another identity");
      f.eq(live[0]["acc"], Json(50.0), "default accuracy");
      f.eq(live[0]["seq"], Json(0), "seq");
      f.eq(live[0]["until"], Json(now - 1000 + 900'000), "until");
    }
    f.eq(ask(a, "location.live", {{"conv", hex_lower(kC2)}}), Json::array(), "no log");
    f.eq(ask(a, "location.interval", {{"speedMps", 10}, {"battery", 10}, {"screenOn", false}}),
         Json({{"secs", 90}}), "interval");

    // Notification levels.
    const auto level = [&](const Json& p) { return ask(a, "notify.classify", p)["level"]; };
    f.eq(level({{"conv", c1}, {"id", hx(0x3A)}, {"muted", true}}), Json("mention"),
         "muted with an own mention");
    f.eq(level({{"conv", c1}, {"id", hx(0x3A)}, {"muted", true}, {"mentionNotify", false}}),
         Json("silent"), "mentions off");
    f.eq(level({{"conv", c1}, {"id", hx(0x3A)}, {"mentionNotify", false}}), Json("normal"),
         "mentions off, not muted");
    f.eq(level({{"conv", c1}, {"id", hx(0x99)}, {"muted", true}}), Json("normal"), "unknown id");
    f.eq(level({{"conv", c1}, {"id", hx(0x3B)}}), Json("normal"), "\"all\" from a non-admin");
    const std::string g = ask(a, "group.create", {{"name", "G"}})["id"];
    const ConvId gid = *unhex<16>(g);
    put_entries(a, gid, {entry(0x3C, me, 9, {{"t", "text"}, {"all", true}})});
    f.eq(level({{"conv", g}, {"id", hx(0x3C)}}), Json("mention"), "\"all\" from the creator");
    f.eq(level({{"conv", g}, {"id", hx(0x3C)}, {"mentionNotify", false}, {"muted", true}}),
         Json("silent"), "\"all\" with mentions off");

    // Typing without anybody to tell, and the parameter errors.
    f.eq(ask(a, "typing", {{"conv", c1}, {"state", "recording"}}), Json({{"sent", 0}}), "typing");
    f.eq(ask(a, "typing", {{"on", true}}), Json("invalid argument: missing conv"), "no conv");
    f.eq(ask(a, "poll.tally", {{"conv", c1}, {"poll", hx(0x2A)}}),
         Json("NO_POLL: unknown or invalid poll"), "no poll");
    f.eq(ask(a, "poll.tally", {{"conv", c1}, {"poll", "12"}}), Json("invalid argument: hex: 12"),
         "bad poll id");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
