/*
 * Serves files embedded in the executable: serve finds an asset by its path, decompresses it into
 * a fresh buffer, and passes HTML pages through policy_for, which supplies the final body and its
 * policy.
 */
#include "desktop/config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <new>

namespace wxr::config {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  // A binary search, so it works only on a table sorted by path. It stops at the first path not
  // below the requested one, hence the equality test.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != table.assets.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::vector<std::uint8_t>, AssetError> decompress(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out;
  try {
    out.resize(asset.size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(AssetError::NoMemory);
  }
  // A stream longer than recorded fails for want of room, a shorter one by its count.
  std::uint8_t none = 0;
  // Goes in as the room available and comes back as the bytes written.
  std::size_t produced = asset.size;
  // An empty vector's data() may be null, so an empty asset lends the decoder a real address.
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &produced,
                                        asset.size ? out.data() : &none);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || produced != asset.size) {
    return std::unexpected(AssetError::Corrupt);
  }
  return out;
}

std::expected<Response, AssetError> serve(const AssetTable& table, std::string_view path,
                                          const RandomFill& random) {
  const EmbeddedAsset* asset = find_asset(table, path);
  if (!asset) return std::unexpected(AssetError::NotFound);
  auto bytes = decompress(*asset);
  if (!bytes) return std::unexpected(bytes.error());
  if (asset->content_type != "text/html")
    return Response{asset->content_type, std::move(*bytes), {}};
  auto page = policy_for(table, path, *bytes, random);
  return Response{asset->content_type, std::move(page.body), std::move(page.policy)};
}

}  // namespace wxr::config
