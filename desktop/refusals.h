#pragma once
// The shell's refusals the page words for people: "<CODE>: <detail>", as the engine's
// errors are. The detail is for logs and developers; frontend/js/errors.js keeps the
// sentence of each code, so a change of wording here never changes what people read.
#include <string>
#include <string_view>

namespace wxr::desktop::refusal {

inline constexpr std::string_view kFileGone = "FILE_GONE: the file is no longer there";
inline constexpr std::string_view kProgramNotOpened =
    "PROGRAM_NOT_OPENED: programs are not opened from chats; use Show in folder";
inline constexpr std::string_view kProgramNotPreviewed =
    "PROGRAM_NOT_PREVIEWED: programs are not previewed";
inline constexpr std::string_view kTooLargeToPreview = "TOO_LARGE_TO_PREVIEW: too large to preview";
inline constexpr std::string_view kTooLarge = "TOO_LARGE: too large";
inline constexpr std::string_view kBadName = "BAD_NAME: name";
inline constexpr std::string_view kProgramNotFound = "PROGRAM_NOT_FOUND: cannot find the Wexmor program";
inline constexpr std::string_view kNoHome = "NO_HOME: no home folder";
inline constexpr std::string_view kEngineNotStarted = "ENGINE_NOT_STARTED: engine not started";
inline constexpr std::string_view kEngineBusy = "ENGINE_BUSY: the engine is still busy; try again";
// The person said no to a confirmation; the page shows nothing for it.
inline constexpr std::string_view kCancelled = "CANCELLED: not confirmed";
// Followed by the method's name.
inline constexpr std::string_view kMethodNotAllowed = "METHOD_NOT_ALLOWED: ";

inline std::string text(std::string_view r) { return std::string(r); }

}  // namespace wxr::desktop::refusal
