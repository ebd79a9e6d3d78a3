// The request-parameter readers and decoders of the engine API: the first byte picks
// the reader, the rest is its text. Every input gives a value or an error, and the
// UTF-8 converter's output is always valid UTF-8, base64 written reads back the same,
// and an event carrying any bytes is written as JSON text without failing.
#include <cstdlib>
#include <string_view>

#include "api/events_json.h"
#include "api/methods/network.h"
#include "api/routing.h"
#include "params/params.h"
#include "store/store.h"

namespace api = wxr::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const wxr::ByteView bytes(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)api::unhex<16>(text);
      (void)api::unhex<64>(text);
      (void)api::unhex32_opt(text);
      if (auto v = api::unhex_vec(text); v && v->size() * 2 != text.size()) std::abort();
      break;
    case 1:
      if (auto b = api::b64decode(text); b && b->size() > text.size()) std::abort();
      break;
    case 2:
      if (!wxr::store::is_utf8(wxr::as_bytes(api::utf8_text(bytes)))) std::abort();
      break;
    case 3:
      (void)api::json_from_stored(bytes).dump(-1, ' ', false, api::Json::error_handler_t::replace);
      break;
    case 4:
      if (auto p = api::parse_json_text(text)) {
        (void)api::str_param(*p, "conv");
        (void)api::hex32_list(*p, "ids");
        (void)api::count_member(*p, "port");
        (void)api::route("live.join", *p);
      }
      break;
    case 6:
      if (auto h = api::parse_net_handle(text); h && text.empty()) std::abort();
      if (auto p = api::parse_json_text(text)) {
        (void)api::plan_net_change(*p);
        (void)api::flag_on(*p, "on");
        (void)api::flag_off(*p, "grant");
      }
      break;
    case 7: {
      if (api::b64decode(api::b64encode(bytes)) != wxr::Bytes(bytes.begin(), bytes.end())) {
        std::abort();
      }
      wxr::ClientEvent::Message m;
      m.body.assign(bytes.begin(), bytes.end());
      (void)api::event_text(api::event_json(m));
      break;
    }
    default:
      (void)api::route(text, api::Json::object());
      break;
  }
  return 0;
}
