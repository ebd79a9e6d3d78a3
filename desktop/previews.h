#pragma once
// File previews and opening: `open_file` hands a file to its default application,
// `preview_stage` puts a hard link or a copy of it into <profile cache>/preview so
// the web view may load it, `preview_text` and `pdf_pages` read bounded prefixes.
// Every path passes the path guard first; programs are never opened or staged. The
// module uses only the platform and the path guard (desktop/profile.h).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "desktop/commands.h"
#include "desktop/profile.h"

namespace wxr::desktop {

inline constexpr std::uint64_t kStageCopyMax = 2'147'483'648;
inline constexpr std::size_t kPreviewTextMax = 262'148;
inline constexpr std::size_t kPdfReadMax = 67'108'864;

// True when the lower-cased path ends with a program or script extension.
[[nodiscard]] bool refused_extension(std::string_view path);
// The first 64 hexadecimal digits of `hash`, lower-cased; nothing for fewer than 16.
[[nodiscard]] std::optional<std::string> staged_hash(std::string_view hash);
// The extension of the path's last component kept to ASCII letters and digits, the
// first 8, lower-cased; "bin" when none remains.
[[nodiscard]] std::string staged_extension(std::string_view path);
// Page objects counted by a byte scan: "/Type", optional tab/LF/CR/space, "/Page"
// not followed by a letter or digit.
[[nodiscard]] std::uint32_t count_pdf_pages(ByteView data);

// Makes `to` a hard link of `from`: 0, or an error number. Tests inject failures.
using LinkFn = std::function<int(const char* from, const char* to)>;
[[nodiscard]] LinkFn system_link();

// `preview_stage` with the link operation given: the path to load, or the error text.
[[nodiscard]] std::expected<std::string, std::string> stage_preview(const PageFiles& files,
                                                                    std::string_view path,
                                                                    std::string_view hash,
                                                                    const LinkFn& link);

// Fills `open_file`, `preview_stage`, `preview_text` and `pdf_pages`; each reaches
// its files through `parts`.
void install_previews(Commands& c, PartsOf<PageFiles> parts);

}  // namespace wxr::desktop
