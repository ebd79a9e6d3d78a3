#include "api/markers.h"

#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "api/params.h"

namespace wxr::api {

namespace {

constexpr std::array<std::string_view, 16> kExtensions{
    ".apk", ".xapk", ".apks", ".dex", ".exe", ".msi", ".scr", ".bat",
    ".cmd", ".jar",  ".vbs",  ".ps1", ".lnk", ".hta", ".ipa", ".sh"};
constexpr std::string_view kZipLocal{"PK\x03\x04", 4};
constexpr std::size_t kZipNameAt = 30;

void add(Markers& list, std::string marker) {
  if (list.size() >= kMaxMarkers) return;
  if (std::find(list.begin(), list.end(), marker) != list.end()) return;
  list.push_back(std::move(marker));
}

// The first position at or after from where needle occurs in w, or w.size().
std::size_t find(std::span<const std::uint8_t> w, std::string_view needle, std::size_t from) {
  if (from >= w.size()) return w.size();
  const void* at = ::memmem(w.data() + from, w.size() - from, needle.data(), needle.size());
  return at ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - w.data()) : w.size();
}

bool has(std::span<const std::uint8_t> w, std::string_view needle) {
  return find(w, needle, 0) < w.size();
}

// "ENTRY:" and the first 80 characters of the lower-cased name, when the name
// without its trailing white space ends in one of the extensions.
std::optional<std::string> entry_marker(std::span<const std::uint8_t> name_bytes) {
  const std::string text = utf8_text(name_bytes);
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(text);
  name.toLower(icu::Locale::getRoot());
  std::int32_t end = name.length();
  while (end > 0) {
    const std::int32_t prev = name.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(name.char32At(prev))) break;
    end = prev;
  }
  std::string trimmed;
  name.tempSubString(0, end).toUTF8String(trimmed);
  for (const std::string_view ext : kExtensions) {
    if (!trimmed.ends_with(ext)) continue;
    const std::int32_t cut = name.moveIndex32(0, static_cast<std::int32_t>(kMarkerNameChars));
    std::string marker = "ENTRY:";
    name.tempSubString(0, cut).toUTF8String(marker);
    return marker;
  }
  return std::nullopt;
}

void scan_window(std::span<const std::uint8_t> w, Markers& list) {
  if (has(w, "AndroidManifest.xml") || has(w, "classes.dex")) add(list, "APK");
  for (std::size_t i = find(w, kZipLocal, 0); i + kZipNameAt <= w.size();
       i = find(w, kZipLocal, i + 1)) {
    const std::size_t n = w[i + 26] | static_cast<std::size_t>(w[i + 27]) << 8;
    if (i + kZipNameAt + n > w.size()) continue;
    if (auto m = entry_marker(w.subspan(i + kZipNameAt, n))) add(list, std::move(*m));
  }
}

class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  ~FdReader() { ::close(fd_); }

  std::expected<std::size_t, std::error_code> operator()(std::span<std::uint8_t> out) const {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::expected<Markers, std::error_code> scan_markers(const MarkerReader& read) {
  Markers list;
  // The carry-over sits at the front and each read lands right behind it, so the
  // window is one contiguous span.
  std::vector<std::uint8_t> buf(kMarkerCarry + kMarkerReadSize);
  std::size_t carried = 0;
  for (;;) {
    auto got = read(std::span(buf).subspan(carried, kMarkerReadSize));
    if (!got) return std::unexpected(got.error());
    const std::size_t n = std::min(*got, kMarkerReadSize);
    const std::span<const std::uint8_t> window(buf.data(), carried + n);
    if (list.size() < kMaxMarkers) scan_window(window, list);
    if (n == 0) return list;
    const std::size_t keep = std::min(window.size(), kMarkerCarry);
    std::memmove(buf.data(), window.data() + window.size() - keep, keep);
    carried = keep;
  }
}

std::expected<Markers, std::error_code> scan_markers(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const FdReader reader(fd);
  return scan_markers([&reader](std::span<std::uint8_t> out) { return reader(out); });
}

}  // namespace wxr::api
