#pragma once
// The KeyStore on the freedesktop Secret Service (gnome-keyring, KWallet, ...)
// through libsecret: one schema with the string attributes "service" and
// "account", items in the default collection.
#include <chrono>
#include <memory>

#include "desktop/keystore.h"

namespace wxr::desktop {

// `limit` bounds each operation, prompts included: past it the operation is
// cancelled and reported as locked.
[[nodiscard]] std::unique_ptr<KeyStore> make_secret_service_keystore(
    std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace wxr::desktop
