/*
 * Puts the token into the page script at its first @TOKEN@; a script without one is returned
 * unchanged.
 */
#include <string>

#include "desktop/platform/gtk_shell.h"

namespace wxr::platform {

std::string_view page_api_js();  // generated from page_api.js

std::string page_interface_script(std::string_view token) {
  std::string s(page_api_js());
  auto at = s.find("@TOKEN@");
  if (at != std::string::npos) s.replace(at, 7, token);
  return s;
}

}  // namespace wxr::platform
