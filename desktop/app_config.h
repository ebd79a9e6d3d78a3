#pragma once
// The build-time configuration values the shell itself reads, from the application's
// generated configuration.
#include "desktop/config/identity.h"

namespace wxr::desktop::config {

using wxr::config::kDeepLinkSchemes;
using wxr::config::kIdentifier;
using wxr::config::kProductName;
using wxr::config::kQuitText;
using wxr::config::kShowText;
using wxr::config::kTrayTooltip;

}  // namespace wxr::desktop::config
