#include "desktop/config/assets.h"

#include <gtest/gtest.h>

#include "embedded/wxr_config_test_assets.h"

namespace wxr::config {
namespace {

TEST(Assets, FindsIndex) {
  const auto& table = embedded::wxr_config_test_assets();
  EXPECT_NE(find_asset(table, "/index.html"), nullptr);
}

}  // namespace
}  // namespace wxr::config
