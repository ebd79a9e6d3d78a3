// The engine's configuration text as Engine::create reads it, short of opening the
// store: client settings, the port and the default IP mode. Never a crash.
#include <string_view>

#include "api/engine_config.h"

namespace api = wxr::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = api::parse_json_text(text);
  if (!cfg) return 0;
  (void)api::client_settings(*cfg);
  (void)api::default_ip_mode(*cfg);
  // A directory that does not exist: the port file reads as absent.
  (void)api::config_port(*cfg, "/nonexistent/wxr-fuzz-profile");
  return 0;
}
