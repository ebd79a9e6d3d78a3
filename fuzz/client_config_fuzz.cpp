// The engine's JSON configuration text read into client settings: any text gives
// settings or a refusal naming an address text, never a crash.
#include <string_view>

#include "client/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = wxr::client::config_from_json(text);
  if (config) (void)wxr::client::node_config(*config);
  return 0;
}
