#pragma once
// The command registry: each command name of desktop/command_table.h with its argument
// reader, its part and its grant. Names match exactly, byte for byte, at any length.
#include <span>
#include <string_view>
#include <vector>

#include "desktop/command_table.h"

namespace wxr::desktop {

namespace dispatch {
struct Call;
}

// How a command is allowed (the table's grant column).
enum class CommandGrant {
  app,  // the application's own command: always allowed to the embedded page
};

struct CommandEntry {
  std::string_view name;
  void (*read)(dispatch::Call&) = nullptr;  // reads the arguments, runs the slot
  std::string_view part;                    // the feature, for "NOT_BUILT: <part>/<name>"
  CommandGrant grant = CommandGrant::app;
};

class CommandRegistry {
 public:
  // Adds one entry. False, and nothing added, when the name is empty, is already
  // there, or the entry has no reader.
  bool add(const CommandEntry& entry);
  // The entry of exactly `name`, or nullptr.
  [[nodiscard]] const CommandEntry* find(std::string_view name) const;
  // In name order.
  [[nodiscard]] std::span<const CommandEntry> entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;  // sorted by name
};

// The shell's registry, built once from the table. Thread-safe.
[[nodiscard]] const CommandRegistry& shell_commands();

// The argument readers, one per row of the table (desktop/commands.cpp).
namespace readers {
#define WXR_DECLARE_READER(name, part, grant) void read_##name(dispatch::Call& c);
WXR_SHELL_COMMANDS(WXR_DECLARE_READER)
#undef WXR_DECLARE_READER
}  // namespace readers

}  // namespace wxr::desktop
