/*
 * Assembles the application context from compile-time constants, the generated icon pixels and the
 * asset table passed in. Two helpers fill the configuration and the package record, then
 * generated_context attaches the icon and the access authority as references to data that lives
 * elsewhere.
 */
#include "desktop/config/context.h"

#include <new>

#include "desktop/config/identity.h"

namespace wxr::config {

// The picture of icons/32x32.png, decoded by the build-time generator.
extern const std::uint32_t kWindowIconWidth;
extern const std::uint32_t kWindowIconHeight;
extern const std::uint8_t kWindowIconRgba[];

namespace {

Config configuration() {
  WindowConfig main;
  main.devtools = WXR_DEVTOOLS;
  Config c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows.push_back(std::move(main));
  c.security.csp = base_policy();
  c.deep_link_schemes.assign(kDeepLinkSchemes.begin(), kDeepLinkSchemes.end());
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  return c;
}

PackageInfo package() {
  // The numeric version is written out separately from kVersion, so both must change together.
  return {
      std::string(kProductName), std::string(kVersion), {0, 33, 0}, "", std::string(kDescription)};
}

}  // namespace

std::expected<Context, ContextError> generated_context(AssetTable assets) {
  try {
    Context ctx;
    ctx.config = configuration();
    ctx.package = package();
    ctx.assets = assets;
    // Four bytes per pixel, so 32 by 32 gives 4096; widening to size_t first keeps the product out
    // of 32-bit arithmetic.
    ctx.default_window_icon = {
        kWindowIconWidth,
        kWindowIconHeight,
        {kWindowIconRgba, std::size_t{kWindowIconWidth} * kWindowIconHeight * 4}};
    ctx.acl = &authority();
    ctx.global_scripts = {"core", "deep-link", "dialog", "notification", "opener"};
    return ctx;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ContextError::NoMemory);
  }
}

}  // namespace wxr::config
