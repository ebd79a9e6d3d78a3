#include "desktop/previews.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "desktop/files.h"
#include "desktop/pathguard.h"
#include "desktop/refusals.h"

namespace wxr::desktop {

namespace {

constexpr std::string_view kNotAllowed = "PATH_NOT_ALLOWED: only files you sent or saved";
constexpr std::string_view kGone = refusal::kFileGone;
constexpr std::string_view kProgram = refusal::kProgramNotOpened;

constexpr std::array<std::string_view, 32> kRefused = {
    ".app",
    ".command",
    ".sh",
    ".exe",
    ".msi",
    ".bat",
    ".cmd",
    ".ps1",
    ".vbs",
    ".js",
    ".jar",
    ".scr",
    ".com",
    ".pkg",
    ".dmg",
    ".lnk",
    ".tool",
    ".workflow",
    ".terminal",
    ".scpt",
    ".applescript",
    // Linux launchers, packages and scripts.
    ".desktop",
    ".appimage",
    ".run",
    ".deb",
    ".rpm",
    ".flatpak",
    ".flatpakref",
    ".snap",
    ".py",
    ".pl",
    ".rb",
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool is_alnum(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The stat of the path with links followed, when it names a regular file.
std::optional<struct stat> regular_file(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

bool inside(const std::filesystem::path& dir, std::string_view path) {
  const auto prefix = path_components(dir.native());
  const auto parts = path_components(path);
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

}  // namespace

bool refused_extension(std::string_view path) {
  std::string low(path);
  for (char& c : low) c = lower(c);
  for (const std::string_view ext : kRefused) {
    if (low.ends_with(ext)) return true;
  }
  return false;
}

std::optional<std::string> staged_hash(std::string_view hash) {
  std::string out;
  for (const char c : hash) {
    if (out.size() == 64) break;
    if (is_hex(c)) out += lower(c);
  }
  if (out.size() < 16) return std::nullopt;
  return out;
}

std::string staged_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  std::string out;
  if (dot != std::string_view::npos && dot != 0 && name != "..") {
    const std::string_view ext = name.substr(dot + 1);
    if (is_utf8_text(ext)) {
      for (const char c : ext) {
        if (out.size() == 8) break;
        if (is_alnum(static_cast<std::uint8_t>(c))) out += lower(c);
      }
    }
  }
  return out.empty() ? "bin" : out;
}

std::uint32_t count_pdf_pages(ByteView d) {
  constexpr std::string_view kType = "/Type";
  constexpr std::string_view kPage = "/Page";
  auto at = [&](std::size_t i, std::string_view s) {
    return std::equal(s.begin(), s.end(), d.begin() + static_cast<std::ptrdiff_t>(i),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  std::uint32_t count = 0;
  std::size_t i = 0;
  while (i + 5 <= d.size()) {
    if (!at(i, kType)) {
      ++i;
      continue;
    }
    std::size_t j = i + 5;
    while (j < d.size() && (d[j] == '\t' || d[j] == '\n' || d[j] == '\r' || d[j] == ' ')) ++j;
    if (j + 5 <= d.size() && at(j, kPage) && (j + 5 == d.size() || !is_alnum(d[j + 5]))) ++count;
    i = j;
  }
  return count;
}

LinkFn system_link() {
  return [](const char* from, const char* to) { return ::link(from, to) == 0 ? 0 : errno; };
}

std::expected<std::string, std::string> stage_preview(const PageFiles& files, std::string_view path,
                                                      std::string_view hash, const LinkFn& link) {
  if (!path_allowed(files, path)) return fail(kNotAllowed);
  const auto src = regular_file(path);
  if (!src) return fail(kGone);
  if (refused_extension(path)) return fail(refusal::kProgramNotPreviewed);
  auto cache = profile_cache_dir(files.platform);
  if (!cache) return std::unexpected(cache.error());
  if (inside(*cache, path)) return std::string(path);
  const auto name = staged_hash(hash);
  if (!name) return fail("hash");
  const std::filesystem::path folder = *cache / "preview";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  const std::filesystem::path dest = folder / (*name + "." + staged_extension(path));
  const std::string out = utf8_lossy_text(dest.native());
  const auto size = static_cast<std::uint64_t>(src->st_size);
  if (const auto staged = regular_file(dest.native());
      staged && static_cast<std::uint64_t>(staged->st_size) == size) {
    return out;
  }
  ::unlink(dest.c_str());
  const std::string from(path);
  if (link(from.c_str(), dest.c_str()) == 0) return out;
  if (size > kStageCopyMax) return fail(refusal::kTooLargeToPreview);
  std::filesystem::copy_file(from, dest, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return out;
}

namespace {

CommandResult open_file(const PageFiles& files, std::string path) {
  if (!path_allowed(files, path)) return fail(kNotAllowed);
  if (refused_extension(path)) return fail(kProgram);
  const auto st = regular_file(path);
  if (!st) return fail(kGone);
  // A file that may be run is a program whatever its name says.
  if (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return fail(kProgram);
  if (auto e = files.platform.open_path(path)) return std::unexpected(std::move(*e));
  return nullptr;
}

CommandResult preview_stage(const PageFiles& files, std::string path, std::string hash) {
  auto r = stage_preview(files, path, hash, system_link());
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

std::expected<Bytes, std::string> preview_text(const PageFiles& files, std::string path) {
  if (!path_allowed(files, path)) return fail(kNotAllowed);
  return read_file_prefix(path, kPreviewTextMax);
}

CommandResult pdf_pages(const PageFiles& files, std::string path) {
  if (!path_allowed(files, path)) return fail(kNotAllowed);
  auto data = read_file_prefix(path, kPdfReadMax);
  if (!data) return std::unexpected(std::move(data.error()));
  return count_pdf_pages(*data);
}

}  // namespace

void install_previews(Commands& c, PartsOf<PageFiles> parts) {
  c.open_file = [parts](const AppPtr& app, std::string path) {
    return open_file(parts(app), std::move(path));
  };
  c.preview_stage = [parts](const AppPtr& app, std::string path, std::string hash) {
    return preview_stage(parts(app), std::move(path), std::move(hash));
  };
  c.preview_text = [parts](const AppPtr& app, std::string path) {
    return preview_text(parts(app), std::move(path));
  };
  c.pdf_pages = [parts](const AppPtr& app, std::string path) {
    return pdf_pages(parts(app), std::move(path));
  };
}

}  // namespace wxr::desktop
