#pragma once
// The engine's nearby-drop state between requests: the drops it offered, when each
// was offered, and the one receiver of incoming offers. Nothing of it is stored.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "mesh/drop.h"

namespace wxr::api {

struct DropState {
  struct Outgoing {
    mesh::DropSender sender;
    std::string path;  // as "event.drop.offer" was given it
  };

  // Locked in this order when both are held.
  std::mutex times_m;
  std::map<mesh::Id16, std::uint64_t> times;  // offer time, ms
  std::mutex out_m;
  std::map<mesh::Id16, Outgoing> out;

  std::mutex inbox_m;
  std::optional<mesh::DropReceiver> inbox;  // made by the first incoming offer
};

}  // namespace wxr::api
