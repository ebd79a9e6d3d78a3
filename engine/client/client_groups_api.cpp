/*
 * Leaving drops the group first, then stores a one-byte marker under its id unless one exists.
 */
#include "client/client.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;

void Client::leave_group(const client::Id16& group) {
  drop_group(group);
  const std::uint8_t left[] = {0x01};
  if (!store_->get(k::key(k::kGroupLeft, group)))
    (void)store_->put(k::key(k::kGroupLeft, group), left);
}

}  // namespace wxr
