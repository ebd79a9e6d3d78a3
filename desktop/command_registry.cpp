#include "desktop/command_registry.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "desktop/commands.h"
#include "desktop/components.h"
#include "desktop/dispatch.h"

namespace wxr::desktop {

namespace {

bool by_name(const CommandEntry& e, std::string_view name) { return e.name < name; }

}  // namespace

bool CommandRegistry::add(const CommandEntry& entry) {
  if (entry.name.empty() || !entry.read) return false;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.name, by_name);
  if (it != entries_.end() && it->name == entry.name) return false;
  entries_.insert(it, entry);
  return true;
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, by_name);
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

const CommandRegistry& shell_commands() {
  static const CommandRegistry registry = [] {
    CommandRegistry r;
#define WXR_ADD_COMMAND(name, part, grant) \
  r.add({#name, &readers::read_##name, #part, CommandGrant::grant});
    WXR_SHELL_COMMANDS(WXR_ADD_COMMAND)
#undef WXR_ADD_COMMAND
    return r;
  }();
  return registry;
}

bool is_command(std::string_view name) { return shell_commands().find(name) != nullptr; }

bool invoke_handler(const AppPtr& app, Invocation inv) {
  const CommandEntry* e = shell_commands().find(inv.name);
  const bool component = !e && inv.name.starts_with(kComponentPrefix);
  if (!e && !component) return false;
  if (!inv.resolver) inv.resolver = std::make_shared<Resolver>(nullptr);
  if (component) {
    invoke_component(component_parts(app), std::move(inv));
    return true;
  }
  dispatch::Call call(app, std::move(inv), e->part);
  e->read(call);
  return true;
}

}  // namespace wxr::desktop
