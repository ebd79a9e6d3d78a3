/*
 * Checks the generated asset tables against the folders they were built from, and the functions
 * that read them. Two tests run over both the small test folder and the real front end, reading
 * the files from disk again and comparing them with the table. The others use the test folder's
 * table or literal names for lookup, content types, damaged streams and serve(). They depend on
 * the folders being unchanged since the build, because the embedded bytes date from then.
 */
#include "desktop/config/assets.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "desktop/config/tests/test_util.h"
#include "embedded/wxr_config_test_assets.h"
#include "embedded/wxr_frontend_assets.h"

namespace wxr::config {
namespace {

using testing::Bytes;

struct Folder {
  const char* name;
  // A function rather than a table, so the table is fetched when a test runs and not while
  // kFolders is initialised.
  const AssetTable& (*table)();
  std::filesystem::path root;
};

const Folder kFolders[] = {
    {"test assets", embedded::wxr_config_test_assets, WXR_CONFIG_TEST_ASSETS},
    {"frontend", embedded::wxr_frontend_assets, std::filesystem::path(WXR_SOURCE_DIR) / "frontend"},
};

TEST(Assets, EveryFileOfTheFolderRoundTripsByteExact) {
  for (const auto& folder : kFolders) {
    SCOPED_TRACE(folder.name);
    const auto files = testing::folder_files(folder.root);
    const AssetTable& table = folder.table();
    // Equal counts together with a hit for each file below mean that the table holds no entry
    // without a file.
    ASSERT_EQ(table.assets.size(), files.size());
    for (const auto& [path, bytes] : files) {
      SCOPED_TRACE(path);
      const EmbeddedAsset* asset = find_asset(table, path);
      ASSERT_NE(asset, nullptr);
      EXPECT_EQ(asset->content_type, content_type_for(path));
      auto out = decompress(*asset);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, bytes);
    }
  }
}

TEST(Assets, TableIsSortedAndScriptHashesFollowTheScripts) {
  for (const auto& folder : kFolders) {
    SCOPED_TRACE(folder.name);
    const AssetTable& table = folder.table();
    std::size_t scripts = 0;
    for (std::size_t i = 0; i < table.assets.size(); ++i) {
      // Strictly less, so this rules out duplicate paths as well as disorder.
      if (i) EXPECT_LT(table.assets[i - 1].path, table.assets[i].path);
      // The bool adds 0 or 1; the table must hold one hash per script file, even when two scripts
      // have the same content.
      scripts += testing::is_script(std::string(table.assets[i].path));
    }
    EXPECT_EQ(table.script_hashes.size(), scripts);
  }
}

TEST(Assets, LookupIsByExactRootedPath) {
  const AssetTable& table = embedded::wxr_config_test_assets();
  EXPECT_NE(find_asset(table, "/index.html"), nullptr);
  EXPECT_NE(find_asset(table, "/lib/deep/x.js"), nullptr);
  EXPECT_NE(find_asset(table, "/name with space.txt"), nullptr);
  // Lookup neither adds a "/", folds case, resolves ".." nor maps a folder or "/" to its index
  // page.
  for (std::string_view miss : {"index.html", "/Index.html", "/lib", "/lib/", "//index.html",
                                "/lib/../index.html", "", "/"}) {
    EXPECT_EQ(find_asset(table, miss), nullptr) << miss;
  }
}

TEST(Assets, ContentTypes) {
  // The extension is read from the last component and without regard to case: "/a.MJS" is a
  // script, while "/dir.js/file" has no extension. An unknown, missing or empty extension gives
  // the octet-stream type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/index.html", "text/html"},
      {"/s.css", "text/css"},
      {"/i.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/d.json", "application/json"},
      {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},
      {"/m.wasm", "application/wasm"},
      {"/x.unknownext", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(Assets, DamagedStreamIsCorruptNotACrash) {
  const EmbeddedAsset* real = find_asset(embedded::wxr_config_test_assets(), "/style.css");
  ASSERT_NE(real, nullptr);
  Bytes flipped(real->compressed.begin(), real->compressed.end());
  // XOR with a non-zero value changes the byte whatever it was.
  flipped[flipped.size() / 2] ^= 0x5a;
  const Bytes garbage{0xff, 0xff, 0xff, 0xff};
  // The stream members are spans, so garbage and the embedded data must outlive this array. The
  // size has to match exactly in both directions, and an empty stream is corrupt even when the
  // expected size is 0.
  const struct {
    const char* name;
    std::span<const std::uint8_t> stream;
    std::size_t size;
  } cases[] = {
      {"size one more than the stream gives", real->compressed, real->size + 1},
      {"size one less", real->compressed, real->size - 1},
      {"truncated stream", real->compressed.first(real->compressed.size() / 2), real->size},
      {"garbage", garbage, 10},
      {"empty stream", {}, 0},
  };
  for (const auto& c : cases) {
    EmbeddedAsset bad{"/style.css", "text/css", c.stream, c.size};
    auto out = decompress(bad);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), AssetError::Corrupt) << c.name;
  }
  EmbeddedAsset flip{"/style.css", "text/css", flipped, real->size};
  auto out = decompress(flip);
  // A changed byte may still decode, so either an error or different output is accepted. The test
  // for !out comes first because *out may be read only when there is a value.
  EXPECT_TRUE(!out || *out != decompress(*real).value()) << "a flipped byte went unnoticed";
}

TEST(Assets, ServeGivesPagesAPolicyAndOtherAssetsNone) {
  const AssetTable& table = embedded::wxr_config_test_assets();
  auto page = serve(table, "/plain.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_TRUE(page->policy.starts_with("default-src 'self'; "));
  auto script = serve(table, "/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_TRUE(script->policy.empty());
  EXPECT_EQ(script->body,
            testing::read_bytes(std::filesystem::path(WXR_CONFIG_TEST_ASSETS) / "app.js"));
  // Without the leading "/" the lookup misses, and serve passes that on as NotFound.
  auto missing = serve(table, "index.html");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AssetError::NotFound);
}

}  // namespace
}  // namespace wxr::config
