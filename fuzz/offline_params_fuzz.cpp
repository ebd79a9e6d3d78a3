// The offline methods' parameter handling: the first byte picks a method name (or
// the rest of the input is the name), the rest is its JSON parameters, given to the
// dispatch of an offline state whose mode is off over a fake engine; beacon bytes
// go through the beacon handler from loopback, and texts through the event-room
// reader and the scoped-address reader. Nothing may crash, and every answer is an
// object or an error.
#include <cstdlib>
#include <string_view>

#include "mesh/event.h"
#include "mesh/offline.h"
#include "mesh/testing/quiet_host.h"
#include "mesh/offline_methods.h"

namespace api = wxr::api;
namespace mesh = wxr::mesh;

namespace {

using Host = mesh::testing::QuietHost;

// Never starts a node or sends to an address from the input.
constexpr std::string_view kNames[] = {
    "offline.stop",         "offline.status",    "offline.beaconBytes", "offline.send",
    "offline.refresh",      "offline.connect",   "offline.allowed",     "offline.setRelay",
    "offline.bridgeExpect", "offline.drop.send", "offline.Status",      "offline.",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static wxr::runtime::Runtime* rt = new wxr::runtime::Runtime("fuzz");
  static const mesh::OfflineRef ref{std::make_shared<mesh::Offline>(),
                                    std::make_shared<Host>(rt->executor())};
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint8_t pick = data[0];
  if (pick < 0xf0) {
    const api::Json params = api::Json::parse(text, nullptr, false);
    const auto r = mesh::offline_dispatch(ref, kNames[pick % std::size(kNames)], params);
    if (r && !r->is_object()) std::abort();
  } else if (pick == 0xf0) {
    ref.on_beacon(wxr::ByteView(data + 1, size - 1), wxr::SocketAddr::v4({127, 0, 0, 1}, 0));
  } else if (pick == 0xf1) {
    if (auto room = mesh::EventRoom::parse(text, 1'800'000'000)) {
      if (!mesh::EventRoom::parse(room->qr(), 1'800'000'000)) std::abort();
    }
  } else if (pick == 0xf2) {
    if (auto ip = mesh::parse_scoped_ip(text); ip && ip->port != 0) std::abort();
  } else if (text != "offline.start") {  // a started node would send beacons
    const auto r = mesh::offline_dispatch(ref, text, api::Json::object());
    if (r && !r->is_object()) std::abort();
  }
  return 0;
}
