#include "desktop/autostart.h"

#include <cstdlib>

#include "desktop/app_config.h"
#include "desktop/files.h"
#include "desktop/refusals.h"

namespace wxr::desktop {

EnvFn process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::filesystem::path> autostart_path(const EnvFn& env) {
  const std::string file = std::string(config::kIdentifier) + ".desktop";
  if (const auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg) / "autostart" / file;
  }
  if (const auto home = env("HOME")) {
    return std::filesystem::path(*home) / ".config" / "autostart" / file;
  }
  return std::nullopt;
}

bool autostart_enabled(const EnvFn& env) {
  const auto p = autostart_path(env);
  std::error_code ec;
  return p && std::filesystem::exists(*p, ec);
}

std::string autostart_entry(std::string_view exe) {
  // The argument quoting of the Exec key first...
  std::string quoted = "\"";
  for (const char c : utf8_lossy_text(exe)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // ...then the escapes of a string value, and "%" that would start a field code.
  // Control characters get their escapes so a path can never start another line.
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '%':
        value += "%%";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      default:
        value += c;
    }
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += config::kProductName;
  text += "\nExec=" + value + " --autostart\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<bool, std::string> set_autostart(bool on,
                                               const std::optional<std::filesystem::path>& exe,
                                               const EnvFn& env) {
  if (!exe) return std::unexpected(refusal::text(refusal::kProgramNotFound));
  const auto path = autostart_path(env);
  if (!path) return std::unexpected(refusal::text(refusal::kNoHome));
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(*path, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  } else {
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    const std::string text = autostart_entry(exe->native());
    auto w = write_whole_file(*path, as_bytes(text), false);
    if (!w) return std::unexpected(w.error());
  }
  return autostart_enabled(env);
}

namespace {

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

void install_autostart(Commands& c) {
  c.autostart_get = [](const AppPtr&) -> CommandResult { return autostart_enabled(process_env()); };
  c.autostart_set = [](const AppPtr&, bool on) -> CommandResult {
    auto r = set_autostart(on, running_executable(), process_env());
    if (!r) return std::unexpected(std::move(r.error()));
    return *r;
  };
}

}  // namespace wxr::desktop
