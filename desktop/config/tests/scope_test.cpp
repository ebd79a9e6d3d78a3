/*
 * Checks which files an asset request may reach, using a real folder tree with links. Each test
 * gets a fresh tree under the temporary folder: a cache folder, a folder outside it, a neighbour
 * with a similar name, and links that lead out of the cache or stay inside. Requests go through
 * resolve_asset, or through decode_asset_path where just the decoding matters. Real files are
 * needed because the answer depends on how the file system resolves links.
 */
#include "desktop/config/scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace wxr::config {
namespace {

namespace fs = std::filesystem;

class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs; the remove_all below clears what an aborted run may
    // have left.
    base_ = fs::temp_directory_path() / ("wxr_scope_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    cache_ = base_ / "cache";
    fs::create_directories(cache_ / "default" / "deep" / "er");
    fs::create_directories(base_ / "outside");
    // "cache2" begins with the text "cache", so a plain string prefix test would wrongly accept
    // its files.
    fs::create_directories(base_ / "cache2");
    write(cache_ / "top.png");
    write(cache_ / "default" / "deep" / "er" / "nested.txt");
    // A literal "%" and a space in the name, which a request has to write as "%25" and "%20".
    write(cache_ / "100% sure.txt");
    write(base_ / "outside" / "secret.txt");
    write(base_ / "cache2" / "neighbour.txt");
    // The first two links lie in the cache but lead outside, one to a file and one to a folder;
    // the third leads to another file in the cache.
    fs::create_symlink(base_ / "outside" / "secret.txt", cache_ / "out.lnk");
    fs::create_symlink(base_ / "outside", cache_ / "outdir.lnk");
    fs::create_symlink(cache_ / "top.png", cache_ / "default" / "in.lnk");
  }
  // remove_all deletes the links themselves and does not follow them.
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path base_, cache_;
};

TEST_F(AssetScope, ServesRegularFilesBelowTheCacheFolderOnly) {
  const std::string c = cache_.string(), b = base_.string();
  // An empty error means that the file is served. The served path is the resolved one: "in.lnk"
  // gives "top.png", and "." and doubled slashes vanish. "/default/../top.png" is refused although
  // it would end inside the cache, because ".." is rejected before anything is resolved.
  const struct {
    std::string path;
    std::optional<ScopeError> error;
    std::string served;  // real path expected when served
  } cases[] = {
      {c + "/top.png", {}, c + "/top.png"},
      {c + "/default/deep/er/nested.txt", {}, c + "/default/deep/er/nested.txt"},
      {c + "/./default//deep/er/nested.txt", {}, c + "/default/deep/er/nested.txt"},
      {c + "/default/in.lnk", {}, c + "/top.png"},  // a link to a file inside
      {c + "/100%25%20sure.txt", {}, c + "/100% sure.txt"},
      {"/" + c + "/top.png", {}, c + "/top.png"},  // "asset://localhost//abs" form
      {c + "/default/../top.png", ScopeError::ParentComponent, ""},
      {c + "/%2e%2e/outside/secret.txt", ScopeError::ParentComponent, ""},
      {c + "/..", ScopeError::ParentComponent, ""},
      {b + "/outside/secret.txt", ScopeError::OutsideScope, ""},
      {b + "/cache2/neighbour.txt", ScopeError::OutsideScope, ""},  // a prefix, not a parent
      {"/etc/passwd", ScopeError::OutsideScope, ""},
      {c + "/out.lnk", ScopeError::OutsideScope, ""},
      {c + "/outdir.lnk/secret.txt", ScopeError::OutsideScope, ""},
      {c, ScopeError::OutsideScope, ""},  // the folder itself is not below itself
      {c + "/default", ScopeError::NotRegularFile, ""},
      {c + "/missing.txt", ScopeError::NotFound, ""},
      {c + "/top.png%00.txt", ScopeError::BadEncoding, ""},
      {c + "/top%2", ScopeError::BadEncoding, ""},
      {c + "/top%zz", ScopeError::BadEncoding, ""},
      {"relative/top.png", ScopeError::NotAbsolute, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.path);
    auto got = resolve_asset(cache_, t.path);
    if (t.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *t.error);
    } else {
      ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
      EXPECT_EQ(got->path, fs::path(t.served));
    }
  }
}

TEST_F(AssetScope, PercentEncodingIsDecodedOnce) {
  EXPECT_EQ(decode_asset_path("%2Fa%2Fb%20c").value(), "/a/b c");
  EXPECT_EQ(decode_asset_path("/a/%252e%252e/b").value(), "/a/%2e%2e/b");
  // Decodes to "//a", which then loses one "/".
  EXPECT_EQ(decode_asset_path("/%2Fa").value(), "/a");
  // With this file in place a single decode finds it, while a second decode would turn the name
  // into ".." and give ParentComponent.
  std::ofstream(cache_ / "%2e%2e") << "x";  // a real file of that literal name
  auto twice = resolve_asset(cache_, cache_.string() + "/%252e%252e");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->path.filename(), "%2e%2e");
}

TEST_F(AssetScope, ContentTypeComesFromTheRealFile) {
  auto got = resolve_asset(cache_, cache_.string() + "/top.png");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content_type, "image/png");
}

TEST_F(AssetScope, MissingCacheFolderRefusesEverything) {
  // canonical() fails on the missing folder itself, so the request ends as NotFound before the
  // file is looked at.
  auto got = resolve_asset(base_ / "nope", (base_ / "nope" / "x").string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ScopeError::NotFound);
}

}  // namespace
}  // namespace wxr::config
