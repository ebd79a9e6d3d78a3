/*
 * Compares origins exactly; an empty app_origin refuses every request, even one with an empty
 * origin.
 */
#include "desktop/platform/permissions.h"

namespace wxr::platform {

bool allow_media(const MediaAsk& ask, std::string_view app_origin) {
  return !app_origin.empty() && ask.origin == app_origin && (ask.audio || ask.video) && !ask.display;
}

}  // namespace wxr::platform
