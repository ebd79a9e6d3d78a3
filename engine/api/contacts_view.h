#pragma once
// The contact list answer, read a slice at a time on the network task and turned
// into JSON off it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/views.h"
#include "params/params.h"

namespace wxr::api::conv {

// The contacts one network-task job reads: a bound on how long a long list holds it.
inline constexpr std::size_t kContactsPerJob = 32;

// What the list shows of one contact, owning all its text.
struct ContactRow {
  client::ContactInfo info;  // its string views cleared; the texts below own them
  std::string protection;
  std::optional<std::pair<std::string, std::uint64_t>> last_route;
  std::string safety_code;
  bool verified = false;
  bool attest_pending = false;
  bool consent = false;
  bool consent_nearby = false;
};

// The rows of those of ids that are still contacts, in the order given. Runs on the
// network task.
[[nodiscard]] std::vector<ContactRow> contact_rows(const Client& c,
                                                   std::span<const client::Id32> ids);
// One row as the "contacts" answer shows it; own is the engine's identity.
[[nodiscard]] Json contact_json(const client::Id32& own, const ContactRow& row);

}  // namespace wxr::api::conv
