#pragma once
// Which commands the page may call. The application's own commands always run; a
// command of the web-view shell or of one of its components, named
// "plugin:<component>|<command>", runs only under a grant fixed at build time: window
// "main", a page of the embedded front-end. Everything else is refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wxr::config {

// One command of a component and what this build does with it.
struct ComponentCommand {
  std::string_view name;  // "inner_size"
  bool granted = false;
  bool on_linux = false;  // built on this platform; a granted command that is not answers
                          // unavailable_message()
  std::optional<std::uint32_t> scope;  // scope record handed to the command
};

struct Component {
  std::string_view name;  // "window", "deep-link" ...
  std::span<const ComponentCommand> commands;
};

// One resolved grant.
struct Grant {
  std::string_view component;
  const ComponentCommand* command = nullptr;
  std::span<const std::string_view> windows;   // wildcard patterns: exactly {"main"}
  std::span<const std::string_view> webviews;  // none
  bool local_only = true;                      // no remote origin is granted anything
  std::optional<std::uint32_t> scope;
};

// A scope record: entries are wildcard patterns of the key "url".
struct ScopeRecord {
  std::uint32_t id = 0;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

// The access-control authority of the application context.
struct Authority {
  std::span<const Component> components;      // the thirteen components that carry commands
  std::span<const Grant> grants;              // 115, in component order
  std::span<const ScopeRecord> scopes;        // record 1: opening URLs
  std::span<const std::string_view> denials;  // none
  bool app_commands_checked = false;          // the application defines no permissions of its own
};

[[nodiscard]] const Authority& authority();

// The application's own command set, always allowed.
[[nodiscard]] std::span<const std::string_view> app_commands();

// Who calls.
struct Caller {
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view
  bool local = false;        // the page is of the embedded front-end
};

// A call that may run. `grant` is nullptr for the application's own commands.
struct Allowed {
  const Grant* grant = nullptr;
};

// Decides one call of `command` as the page sent it. Refusals carry the page-facing error
// "Command <command> not allowed by ACL". Pure; thread-safe.
[[nodiscard]] std::expected<Allowed, std::string> check_access(std::string_view command,
                                                               const Caller& caller);

// The scope record of a grant, or nullptr.
[[nodiscard]] const ScopeRecord* scope_of(const Grant& grant);

// The answer of a granted command that this platform does not build.
[[nodiscard]] std::string unavailable_message(std::string_view command);

}  // namespace wxr::config
