/*
 * Checks how a method name becomes a route. The first test derives the wanted route from each row
 * of the method table; the second writes it down for chosen names, including prefixes and near
 * misses.
 */
#include "api/routing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wxr::api {
namespace {

TEST(EngineRouting, EveryRowReachesItsOwnRoute) {
  std::set<std::string_view> names;
  for (const Method& m : methods()) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    // Compares addresses: the lookup must return this very row, not an equal one.
    EXPECT_EQ(find_method(m.name), &m) << m.name;
    // A row marked Handler without a handler must come out as NotBuilt; any other route stands as
    // written.
    const Route want =
        m.route != Route::Handler ? m.route : m.handler ? Route::Handler : Route::NotBuilt;
    EXPECT_EQ(route(m.name, Json{{"link", 1}}), want) << m.name;
  }
  // Adding or removing a row means changing this number too.
  EXPECT_EQ(names.size(), 161u);
}

TEST(EngineRouting, RouteTable) {
  struct Case {
    const char* name;
    Json params;
    Route route;
  };
  // Prefixes count with their dot, so live.cardx is unknown, and live.swarm.open beats its prefix
  // live.swarm. in the choice. The live.join rows show that the parameters do not matter there.
  const Case cases[] = {
      {"live.join", Json{{"link", 42}}, Route::Handler},
      {"live.join", Json{{"link", nullptr}}, Route::Handler},
      {"live.join", Json::object(), Route::Handler},
      {"live.join", Json::array({"link"}), Route::Handler},
      {"info", Json(), Route::Handler},
      {"media.open", Json::object(), Route::Handler},
      {"ptt.join", Json::object(), Route::Offline},
      {"offline.start", Json::object(), Route::Offline},
      {"offline.zzz", Json::object(), Route::Offline},
      {"offline.", Json::object(), Route::Offline},
      {"ptt.x", Json::object(), Route::Offline},
      {"call.x", Json::object(), Route::CallCore},
      {"live.card.x", Json::object(), Route::CallCore},
      {"live.swarm.x", Json::object(), Route::CallCore},
      {"live.edge.x", Json::object(), Route::CallCore},
      {"call.averyveryverylongname.beyond20", Json::object(), Route::CallCore},
      {"live.swarm.open", Json::object(), Route::CallCoreOpen},
      {"live.edge.open", Json::object(), Route::CallCoreOpen},
      {"live.swarm", Json::object(), Route::Unknown},
      {"live.cardx", Json::object(), Route::Unknown},
      {"Info", Json::object(), Route::Unknown},
      {"", Json::object(), Route::Unknown},
      {"in", Json::object(), Route::Unknown},
      {"info ", Json::object(), Route::Unknown},
      {"search.", Json::object(), Route::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(route(c.name, c.params), c.route) << c.name;
}

}  // namespace
}  // namespace wxr::api
