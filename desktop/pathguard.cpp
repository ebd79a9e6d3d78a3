#include "desktop/pathguard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "desktop/text_parse.h"

namespace wxr::desktop {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view c = path.substr(i, end - i);
    // A leading "." says "relative to here" and is kept; elsewhere it adds nothing.
    if (!c.empty() && (c != "." || (i == 0 && out.empty()))) out.push_back(c);
    i = end + 1;
  }
  return out;
}

std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (const std::string_view c : path_components(path)) {
    if (!key.empty() && key != "/") key += '/';
    key += c;
  }
  return key;
}

bool GrantedPaths::insert(std::string path) {
  std::string key = path_key(path);
  if (index_.contains(key)) return false;
  order_.push_back({std::move(path), std::move(key)});
  auto it = std::prev(order_.end());
  index_.emplace(it->key, it);
  return true;
}

bool GrantedPaths::contains(std::string_view path) const { return index_.contains(path_key(path)); }

void GrantedPaths::drop_oldest_but_newest() {
  if (order_.size() < 2) return;
  index_.erase(order_.front().key);
  order_.pop_front();
}

std::vector<std::string> GrantedPaths::in_order() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const Entry& e : order_) out.push_back(e.path);
  return out;
}

std::optional<std::vector<std::string>> parse_grants(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

// Replaces `file` by a temporary file and a rename, so a reader never sees half a
// list. False when any step failed (the old file then stays).
bool replace_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t off = 0; ok && off < content.size();) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), file.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

std::string write_grants(const std::vector<std::string>& paths) {
  auto arr = nlohmann::json::array();
  for (const std::string& p : paths) {
    if (is_utf8_text(p)) arr.push_back(p);
  }
  return arr.dump();
}

void load_grants(const std::optional<std::filesystem::path>& file, GrantedPaths& paths) {
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  const auto parsed = parse_grants(text);
  if (!parsed) return;
  for (const std::string& p : *parsed) paths.insert(p);
}

void grant(GrantedSet& granted, const GuardPlaces& places, const std::filesystem::path& path) {
  std::lock_guard lk(granted.m);
  GrantedPaths& set = granted.paths;
  if (set.empty()) load_grants(places.granted_file, set);
  if (!set.insert(path.native())) return;
  if (set.size() > GrantedPaths::kCap) set.drop_oldest_but_newest();
  if (!places.granted_file) return;
  replace_file(*places.granted_file, write_grants(set.in_order()));
}

namespace {

bool inside_cache(const GuardPlaces& places, const std::vector<std::string_view>& parts) {
  if (!places.cache_root) return false;
  const auto prefix = path_components(places.cache_root->native());
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

}  // namespace

bool path_allowed(GrantedSet& granted, const GuardPlaces& places, std::string_view path) {
  const auto parts = path_components(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
  if (inside_cache(places, parts)) return true;
  std::lock_guard lk(granted.m);
  if (granted.paths.empty()) load_grants(places.granted_file, granted.paths);
  return granted.paths.contains(path);
}

}  // namespace wxr::desktop
