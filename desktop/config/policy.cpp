// The content-security policy of served pages.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "base/stop.h"
#include "desktop/config/assets.h"
#include "desktop/config/origins.h"

namespace wxr::config {
namespace {

// Holds views only: the texts behind the sources must outlive rendering, whether they are
// literals, hashes from the asset table or the nonce strings in policy_for.
struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;
};

// The configured policy as directives, in the order they are sent.
std::vector<Directive> configured() {
  return {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "asset:", kAssetOrigin, "data:", "blob:"}},
      {"media-src", {"'self'", "asset:", kAssetOrigin, "blob:", "mediastream:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"connect-src", {"'self'", "ipc:", kIpcOrigin}},
      {"frame-src", {"asset:", kAssetOrigin}},
      {"object-src", {"'none'"}},
  };
}

std::string render(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (auto s : d.sources) (out += ' ') += s;
  }
  return out;
}

// The name must be one that configured() lists, since the search result is dereferenced without an
// end check. The reference stays valid as long as no directive is added to the outer vector;
// adding sources is fine.
Directive& directive(std::vector<Directive>& ds, std::string_view name) {
  return *std::find_if(ds.begin(), ds.end(), [&](const Directive& d) { return d.name == name; });
}

std::string fresh_nonce(const RandomFill& random) {
  std::array<std::uint8_t, 16> raw{};
  random(raw);
  // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock also writes a terminating zero,
  // hence 25; the returned string leaves that zero out.
  std::array<char, 25> text{};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(), raw.size());
  return std::string(text.data(), 24);
}

// Bytes against text: char may be signed, so compare as unsigned bytes.
bool same_byte(std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }

bool contains(std::span<const std::uint8_t> body, std::string_view marker) {
  return std::search(body.begin(), body.end(), marker.begin(), marker.end(), same_byte) !=
         body.end();
}

// Copies into a new buffer and resumes after each marker, so inserted text is not searched again.
// The marker must not be empty, or the loop would never advance.
void replace_all(std::vector<std::uint8_t>& body, std::string_view marker, std::string_view by) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size());
  auto it = body.begin();
  for (;;) {
    auto hit = std::search(it, body.end(), marker.begin(), marker.end(), same_byte);
    // Runs before the end test so that the tail after the last marker is copied too.
    out.insert(out.end(), it, hit);
    if (hit == body.end()) break;
    out.insert(out.end(), by.begin(), by.end());
    it = hit + static_cast<std::ptrdiff_t>(marker.size());
  }
  body = std::move(out);
}

}  // namespace

void os_random(std::span<std::uint8_t> out) {
  // A page served with a guessable nonce would defeat its policy.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) stop("random source failed");
}

const std::string& base_policy() {
  // Rendered on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string text = render(configured());
  return text;
}

ServedPage policy_for(const AssetTable& table, std::string_view path,
                      std::span<const std::uint8_t> page, const RandomFill& random) {
  auto directives = configured();
  auto& script = directive(directives, "script-src");
  // Every page gets the hashes of all embedded scripts, whereas the hashes in the loop below go
  // only to the page whose path matches exactly.
  script.sources.insert(script.sources.end(), table.script_hashes.begin(),
                        table.script_hashes.end());
  for (const auto& p : table.pages) {
    if (p.path == path)
      script.sources.insert(script.sources.end(), p.hashes.begin(), p.hashes.end());
  }
  ServedPage out{{page.begin(), page.end()}, {}};
  std::array<std::string, 2> nonces;  // own the texts the directives point to
  auto add_nonce = [&](std::string_view marker, std::string_view name, std::string& slot) {
    // A page without the marker gets no nonce. This matters for styles: once a nonce is listed,
    // browsers ignore 'unsafe-inline' in the same directive.
    if (!contains(out.body, marker)) return;
    std::string nonce = fresh_nonce(random);
    // All occurrences of one marker share a nonce, while scripts and styles each get their own.
    replace_all(out.body, marker, nonce);
    slot = "'nonce-" + nonce + "'";
    directive(directives, name).sources.push_back(slot);
  };
  add_nonce(kScriptNoncePlaceholder, "script-src", nonces[0]);
  add_nonce(kStyleNoncePlaceholder, "style-src", nonces[1]);
  // Rendering comes last, after both calls have added their sources and while the nonce strings
  // are still alive.
  out.policy = render(directives);
  return out;
}

}  // namespace wxr::config
