#pragma once
// The path guard: the page may name a file only when the user gave it to the
// application (picked in a dialog, dropped on the window) or when it lies in the
// profile's cache folder. Given paths are kept in a GrantedSet (the App's `granted`)
// and in the file <data_dir>.granted, at most 5,000, the oldest leaving first. The
// guard knows nothing of the App: callers hand it the set and its places (app.h has
// the App's short forms).
#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wxr::desktop {

// The components of a path as the guard compares them: a leading "/" is one
// component; empty components (repeated or trailing separators) and "." are dropped,
// except a "." at the very start. ".." and letter case are kept as they are.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);
// One text per component sequence: equal exactly when the component lists are.
[[nodiscard]] std::string path_key(std::string_view path);

// Paths in the order they were first granted; membership by component sequence.
class GrantedPaths {
 public:
  static constexpr std::size_t kCap = 5000;

  // False when a path with the same components is already there.
  bool insert(std::string path);
  [[nodiscard]] bool contains(std::string_view path) const;
  // Drops the oldest path unless it is the newest (a set of one keeps it).
  void drop_oldest_but_newest();
  [[nodiscard]] std::size_t size() const { return order_.size(); }
  [[nodiscard]] bool empty() const { return order_.empty(); }
  // The paths as first granted, oldest first.
  [[nodiscard]] std::vector<std::string> in_order() const;

 private:
  struct Entry {
    std::string path;
    std::string key;
  };
  std::list<Entry> order_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

struct GrantedSet {
  std::mutex m;
  GrantedPaths paths;
};

// Where the guard's state lives; either may be unknown (no data or cache folder).
struct GuardPlaces {
  std::optional<std::filesystem::path> granted_file;  // <data_dir>.granted
  std::optional<std::filesystem::path> cache_root;    // <app cache dir>/<profile>
};

// Adds `path`; when the set changed, trims it to the cap and rewrites the granted
// file (through a temporary file and a rename). Never fails visibly: a failed
// write keeps the path in memory.
void grant(GrantedSet& set, const GuardPlaces& places, const std::filesystem::path& path);
// Merges the granted file into `paths` (the set's mutex held by the caller). A
// missing, unreadable or invalid file (anything but a JSON array of texts) changes
// nothing.
void load_grants(const std::optional<std::filesystem::path>& file, GrantedPaths& paths);
// The paths a granted file's text holds, or nothing when it is not a JSON array of
// texts.
[[nodiscard]] std::optional<std::vector<std::string>> parse_grants(std::string_view text);
// The granted file's text for these paths: a compact JSON array, paths that are not
// valid UTF-8 left out.
[[nodiscard]] std::string write_grants(const std::vector<std::string>& paths);

// Whether the page may use `path`: no ".." component, and either inside the cache
// root (component by component) or granted.
[[nodiscard]] bool path_allowed(GrantedSet& set, const GuardPlaces& places,
                                std::string_view path);

}  // namespace wxr::desktop
