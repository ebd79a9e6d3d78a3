/*
 * Decides whether a URL or path may be handed to the system, answering with empty success or a
 * refusal text that quotes the input. URLs are tested against the patterns of the open_url grant,
 * looked up in the authority on each call. Opening a path is refused outright, while revealing one
 * is left to the guard the caller supplies.
 */
#include "desktop/config/opener.h"

#include <algorithm>

#include "desktop/config/acl.h"
#include "desktop/config/wildcard.h"

namespace wxr::config {
namespace {

const ScopeRecord& open_url_scope() {
  for (const auto& grant : authority().grants) {
    if (grant.component == "opener" && grant.command->name == "open_url") return *scope_of(grant);
  }
  static const ScopeRecord none{};  // unreachable while the grant table holds open_url
  return none;
}

// An empty list matches nothing, so an empty allow list refuses every URL and an empty deny list
// blocks none.
bool any_match(std::span<const std::string_view> patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view p) { return wildcard_match(p, text); });
}

std::string path_refusal(std::string_view path) {
  return "path not allowed by the opener's scope: " + std::string(path);
}

}  // namespace

std::expected<void, std::string> check_open_url(std::string_view url) {
  const auto& scope = open_url_scope();
  if (any_match(scope.allow, url) && !any_match(scope.deny, url)) return {};
  return std::unexpected("URL not allowed by the opener's scope: " + std::string(url));
}

std::expected<void, std::string> check_open_path(std::string_view path) {
  return std::unexpected(path_refusal(path));
}

std::expected<void, std::string> check_reveal(std::string_view path,
                                              const PathGuard& path_allowed) {
  // Calling an empty std::function would throw, so a missing guard is tested first and counts as
  // refusal.
  if (path_allowed && path_allowed(path)) return {};
  return std::unexpected(path_refusal(path));
}

}  // namespace wxr::config
