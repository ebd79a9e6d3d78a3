#include "api/routing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wxr::api {
namespace {

TEST(EngineRouting, TablesHoldTheirNamesOnce) {
  const std::set<std::string_view> core(kCoreMethods.begin(), kCoreMethods.end());
  const std::set<std::string_view> feature(kFeatureMethods.begin(), kFeatureMethods.end());
  EXPECT_EQ(core.size(), 77u);
  EXPECT_EQ(feature.size(), 55u);
  for (std::string_view n : kFeatureMethods) {
    EXPECT_TRUE(n == "live.join" || !core.contains(n)) << n;
  }
  // Every name of the tables reaches its own table.
  for (std::string_view n : kCoreMethods) {
    EXPECT_EQ(route(n, Json{{"link", 1}}), Route::Core) << n;
  }
  for (std::string_view n : kFeatureMethods)
    EXPECT_EQ(route(n, Json::object()), Route::Feature) << n;
}

TEST(EngineRouting, RouteTable) {
  struct Case {
    const char* name;
    Json params;
    Route route;
  };
  const Case cases[] = {
      {"live.join", Json{{"link", 42}}, Route::Core},
      {"live.join", Json{{"link", nullptr}}, Route::Core},
      {"live.join", Json::object(), Route::Feature},
      {"live.join", Json::array({"link"}), Route::Feature},
      {"info", Json(), Route::Core},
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
