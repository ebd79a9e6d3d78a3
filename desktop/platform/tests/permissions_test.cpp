/*
 * Runs allow_media over a table of requests against one application origin. A request is granted
 * when its origin is exactly the application's and it asks for the microphone, the camera or both;
 * asking for the screen refuses the whole request.
 */
#include "desktop/platform/permissions.h"

#include <gtest/gtest.h>

namespace wxr::platform {
namespace {

constexpr std::string_view kApp = "app://localhost";

TEST(MediaPermission, MicrophoneAndCameraOfTheAppsOwnPageOnly) {
  struct Case {
    const char* what;
    MediaAsk ask;
    bool allowed;
  };
  const Case cases[] = {
      {"microphone from the page", {kApp, true, false, false}, true},
      {"camera from the page", {kApp, false, true, false}, true},
      {"microphone and camera", {kApp, true, true, false}, true},
      {"screen with sound", {kApp, true, false, true}, false},
      {"screen alone", {kApp, false, false, true}, false},
      {"screen with the camera", {kApp, false, true, true}, false},
      {"nothing named", {kApp, false, false, false}, false},
      {"an asset frame", {"asset://localhost", true, false, false}, false},
      {"an asset frame's camera", {"asset://localhost", false, true, false}, false},
      {"a web page's camera", {"https://example.org", true, true, false}, false},
      {"another port of the host", {"app://localhost:8080", true, false, false}, false},
      {"a web page", {"https://example.org", true, false, false}, false},
      {"no origin", {"", true, false, false}, false},
      {"a longer origin", {"app://localhost.example", true, false, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(allow_media(c.ask, kApp), c.allowed) << c.what;
  EXPECT_FALSE(allow_media({"", true, false, false}, "")) << "no app origin admits nobody";
  EXPECT_FALSE(allow_media({"", false, true, false}, "")) << "nor its camera";
}

}  // namespace
}  // namespace wxr::platform
