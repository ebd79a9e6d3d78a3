// What the web view may be granted when the page asks for a device. No GTK here, so
// it is tested alone.
#pragma once

#include <string_view>

namespace wxr::platform {

// One user-media request as WebKit describes it: the origin of the page that asks
// ("scheme://host[:port]") and the kinds of device it wants.
struct MediaAsk {
  std::string_view origin;
  bool audio = false;
  bool video = false;
  bool display = false;  // screen capture
};

// True for the microphone, the camera or both, asked by the app's own page
// (`app_origin`): push-to-talk and calls. The screen (alone or with any other
// device), a request naming no device and any other origin are refused.
[[nodiscard]] bool allow_media(const MediaAsk& ask, std::string_view app_origin);

}  // namespace wxr::platform
