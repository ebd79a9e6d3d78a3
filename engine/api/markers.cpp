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

#include "params/params.h"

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

// Every byte of a name is looked at a bounded number of times, whatever the names'
// lengths and however the headers overlap: a window full of headers with long names
// would otherwise cost its size squared. Only the name's last characters decide
// whether it ends in an extension, and only its first ones are shown.
constexpr std::size_t kTailLookBytes = 32;   // the longest extension lower-cased, with room
constexpr std::size_t kShownLookBytes = 400;  // well past 80 characters of 4 bytes

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the white-space character (Unicode White_Space, as UTF-8) that
// ends right before w[p], or 0.
std::size_t space_before(std::span<const std::uint8_t> w, std::size_t p) {
  const auto at = [&](std::size_t back) { return w[p - back]; };
  if (p >= 1) {
    const std::uint8_t c = at(1);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  }
  if (p >= 2 && at(2) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (p >= 3) {
    const std::uint8_t a = at(3), b = at(2), c = at(1);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;  // U+1680
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF))
      return 3;                                           // U+2000-200A, 2028, 2029, 202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;  // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;  // U+3000
  }
  return 0;
}

// For each end position p of w, where the run of white space ending at p begins
// (p itself when none ends there). UTF-8 lead bytes never continue another
// sequence, so a white-space character reads the same from any start before it.
void space_runs(std::span<const std::uint8_t> w, std::vector<std::uint32_t>& run) {
  run.resize(w.size() + 1);
  for (std::size_t p = 0; p <= w.size(); ++p) {
    const std::size_t len = space_before(w, p);
    run[p] = len > 0 ? run[p - len] : static_cast<std::uint32_t>(p);
  }
}

bool ends_in_extension(std::span<const std::uint8_t> trimmed_tail) {
  icu::UnicodeString tail = icu::UnicodeString::fromUTF8(utf8_text(trimmed_tail));
  tail.toLower(icu::Locale::getRoot());
  std::string text;
  tail.toUTF8String(text);
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&](std::string_view ext) { return text.ends_with(ext); });
}

// "ENTRY:" and the first 80 characters of the lower-cased name.
std::string entry_text(std::span<const std::uint8_t> name_start) {
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(utf8_text(name_start));
  name.toLower(icu::Locale::getRoot());
  const std::int32_t cut = name.moveIndex32(0, static_cast<std::int32_t>(kMarkerNameChars));
  std::string marker = "ENTRY:";
  name.tempSubString(0, cut).toUTF8String(marker);
  return marker;
}

// The marker of the entry named w[start, end), when the name without its trailing
// white space ends in one of the extensions.
std::optional<std::string> entry_marker(std::span<const std::uint8_t> w,
                                        const std::vector<std::uint32_t>& runs,
                                        std::size_t start, std::size_t end) {
  const std::size_t trimmed = runs[end];
  // A name of white space only (or one whose run began before it) has no extension.
  if (trimmed <= start) return std::nullopt;
  std::size_t from = trimmed - std::min(trimmed - start, kTailLookBytes);
  while (from < trimmed && from > start && is_continuation(w[from])) ++from;
  if (!ends_in_extension(w.subspan(from, trimmed - from))) return std::nullopt;
  return entry_text(w.subspan(start, std::min(end - start, kShownLookBytes)));
}

// runs: a buffer kept across windows, filled for w at its first header.
void scan_window(std::span<const std::uint8_t> w, Markers& list,
                 std::vector<std::uint32_t>& runs) {
  if (has(w, "AndroidManifest.xml") || has(w, "classes.dex")) add(list, "APK");
  bool measured = false;
  for (std::size_t i = find(w, kZipLocal, 0); i + kZipNameAt <= w.size();
       i = find(w, kZipLocal, i + 1)) {
    const std::size_t n = w[i + 26] | static_cast<std::size_t>(w[i + 27]) << 8;
    if (i + kZipNameAt + n > w.size()) continue;
    if (!measured) space_runs(w, runs);
    measured = true;
    if (auto m = entry_marker(w, runs, i + kZipNameAt, i + kZipNameAt + n)) {
      add(list, std::move(*m));
      if (list.size() >= kMaxMarkers) return;
    }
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
  std::vector<std::uint32_t> runs;
  std::size_t carried = 0;
  for (;;) {
    auto got = read(std::span(buf).subspan(carried, kMarkerReadSize));
    if (!got) return std::unexpected(got.error());
    const std::size_t n = std::min(*got, kMarkerReadSize);
    const std::span<const std::uint8_t> window(buf.data(), carried + n);
    if (list.size() < kMaxMarkers) scan_window(window, list, runs);
    if (n == 0) return list;
    const std::size_t keep = std::min(window.size(), kMarkerCarry);
    std::memmove(buf.data(), window.data() + window.size() - keep, keep);
    carried = keep;
  }
}

std::expected<Markers, std::error_code> scan_markers_fd(int fd) {
  std::uint64_t offset = 0;
  return scan_markers([fd, &offset](std::span<std::uint8_t> out)
                          -> std::expected<std::size_t, std::error_code> {
    for (;;) {
      const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) {
        offset += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
  });
}

std::expected<Markers, std::error_code> scan_markers(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const FdReader reader(fd);
  return scan_markers([&reader](std::span<std::uint8_t> out) { return reader(out); });
}

}  // namespace wxr::api
