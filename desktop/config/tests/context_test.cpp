/*
 * Checks the context that start-up receives, both its contents and the way it is built. Most tests
 * call generated_context directly through built() and compare the fields with fixed values, so a
 * change to the configuration must be repeated here. The last two go through obtain_context
 * instead: one looks at the thread the builder runs on, the other at the process exit when the
 * builder fails.
 */
#include "desktop/config/context.h"

#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>

#include <filesystem>
#include <regex>

#include "desktop/config/identity.h"
#include "embedded/wxr_config_test_assets.h"

namespace wxr::config {
namespace {

// Each call builds a fresh context, and the result is moved out to the caller.
Context built() {
  auto ctx = generated_context(embedded::wxr_config_test_assets());
  EXPECT_TRUE(ctx.has_value());
  return std::move(*ctx);
}

TEST(Context, IdentityAndPackage) {
  Context ctx = built();
  EXPECT_EQ(ctx.config.product_name, "Wexmor");
  EXPECT_EQ(ctx.config.version, "0.33.0");
  EXPECT_EQ(ctx.config.version, WXR_VERSION);  // the build's version agrees
  EXPECT_EQ(ctx.package.name, "Wexmor");
  EXPECT_EQ(ctx.package.version, "0.33.0");
  EXPECT_EQ(ctx.package.semver.major, 0u);
  EXPECT_EQ(ctx.package.semver.minor, 33u);
  EXPECT_EQ(ctx.package.semver.patch, 0u);
  EXPECT_TRUE(ctx.package.authors.empty());
  EXPECT_FALSE(ctx.package.description.empty());
  // Three lower-case labels.
  EXPECT_TRUE(std::regex_match(std::string(ctx.config.identifier),
                               std::regex("[a-z][a-z0-9-]*\\.[a-z][a-z0-9-]*\\.[a-z][a-z0-9-]*")));
  EXPECT_EQ(ctx.config.deep_link_schemes, (std::vector<std::string>{"wexmor", "wexmor-live"}));
}

TEST(Context, TheOneMainWindow) {
  Context ctx = built();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Wexmor");
  EXPECT_EQ(w.inner.width, 1120u);
  EXPECT_EQ(w.inner.height, 740u);
  EXPECT_EQ(w.min_inner.width, 760u);
  EXPECT_EQ(w.min_inner.height, 520u);
  EXPECT_FALSE(w.max_inner.has_value());
  EXPECT_FALSE(w.centered);
  EXPECT_FALSE(w.background_throttling);
  EXPECT_EQ(w.browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
            "--allow-loopback-in-peer-connection");
}

TEST(Context, SecurityAndInterface) {
  Context ctx = built();
  EXPECT_EQ(ctx.config.security.csp, base_policy());
  EXPECT_FALSE(ctx.config.security.dev_csp.has_value());
  EXPECT_EQ(ctx.config.security.asset_scope, (std::vector<std::string>{"$APPCACHE/**"}));
  EXPECT_FALSE(ctx.config.security.freeze_prototype);
  // Address comparison: the context refers to the shared access table and holds no copy of it.
  EXPECT_EQ(ctx.acl, &authority());
  EXPECT_EQ(ctx.global_scripts, (std::vector<std::string_view>{"core", "deep-link", "dialog",
                                                               "notification", "opener"}));
  // The same data pointer means that the asset entries are shared with the embedded table, not
  // copied.
  EXPECT_EQ(ctx.assets.assets.data(), embedded::wxr_config_test_assets().assets.data());
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  ASSERT_FALSE(ctx.config.icons.empty());
  EXPECT_EQ(ctx.config.icons[0], "icons/32x32.png");
  for (const auto& icon : ctx.config.icons) {
    // Icon names are relative to desktop/config in the source tree, so a renamed icon file shows
    // up here.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(WXR_SOURCE_DIR) /
                                                 "desktop/config" / icon))
        << icon;
  }
}

TEST(Context, WindowIconIsTheDecodedFirstPng) {
  // libpng decodes the source file here independently, to give the pixels that the context's icon
  // must equal.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string file = std::string(WXR_SOURCE_DIR) + "/desktop/config/icons/32x32.png";
  ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
  // Set after begin_read, which fills in the file's own format; the new value asks libpng to
  // convert to four 8-bit channels. PNG_IMAGE_SIZE depends on it, so the buffer is sized
  // afterwards.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  Context ctx = built();
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 * 32 pixels * 4 bytes = 4096.
  ASSERT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), ctx.default_window_icon.rgba.begin(),
                         ctx.default_window_icon.rgba.end()));
}

TEST(Context, BuiltOnAThreadWithAnEightMebibyteStack) {
  // The builder writes these two from its own thread. Reading them afterwards needs no lock,
  // because obtain_context joins that thread before it returns.
  std::size_t stack = 0;
  pthread_t builder_thread{};
  Context ctx = obtain_context([&]() -> std::expected<Context, ContextError> {
    pthread_attr_t attr;
    // A GNU extension that reports the attributes of the running thread, so this is the stack
    // really in use and not merely the size asked for.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    builder_thread = pthread_self();
    return generated_context(embedded::wxr_config_test_assets());
  });
  EXPECT_GE(stack, kContextStackSize);
  // 8 << 20 is 8,388,608 bytes.
  EXPECT_GE(kContextStackSize, std::size_t{8} << 20);
  EXPECT_FALSE(pthread_equal(builder_thread, pthread_self()));
  EXPECT_EQ(ctx.config.windows.at(0).label, "main");
}

TEST(ContextDeathTest, FailingBuilderEndsTheProcessWith101) {
  // This style runs the test binary afresh for the child instead of going on from a plain fork,
  // which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit happens in the child process; the last argument is matched against what the child
  // wrote to stderr.
  EXPECT_EXIT((void)obtain_context([]() -> std::expected<Context, ContextError> {
                return std::unexpected(ContextError::NoMemory);
              }),
              ::testing::ExitedWithCode(101),
              "building the application context failed: out of memory");
}

}  // namespace
}  // namespace wxr::config
