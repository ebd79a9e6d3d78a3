// A stand-in desktop notification service for the tests: owns
// org.freedesktop.Notifications on the session bus and accepts every notification.
#include <gio/gio.h>

#include <cstdio>

namespace {

// GDBus checks incoming calls against this description, so on_call sees only these methods with
// these argument types. Its replies must match the "out" types listed here.
const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
    <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u"/></method>
</interface></node>)";

// Every branch returns a value exactly once, which also completes the invocation; a branch without
// a reply would leave the caller waiting. Notify gives each notification the id 1, so ids cannot
// tell two of them apart. CloseNotification takes the last branch, since it has no result.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
             GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "GetServerInformation") == 0)
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "wxr", "1", "1.2"));
  else if (g_strcmp0(method, "GetCapabilities") == 0)
    g_dbus_method_invocation_return_value(inv, g_variant_new_parsed("(['body', 'body-markup'],)"));
  else if (g_strcmp0(method, "Notify") == 0)
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
  else
    g_dbus_method_invocation_return_value(inv, nullptr);
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  // The object is registered when the bus is acquired, before the name is requested, so a client
  // that finds the name can already call it.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* c, const char*, gpointer p) {
        g_dbus_connection_register_object(c, "/org/freedesktop/Notifications",
                                          static_cast<GDBusNodeInfo*>(p)->interfaces[0], &vtable,
                                          nullptr, nullptr, nullptr);
      },
      +[](GDBusConnection*, const char*, gpointer) {
        std::puts("ready");
        // Output to a pipe is buffered, so without the flush a parent waiting for "ready" would
        // not see it.
        std::fflush(stdout);
      },
      nullptr, info, nullptr);
  // Nothing quits this loop; the process runs until it is ended from outside.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
