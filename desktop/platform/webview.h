// The Linux web-view shell: one GTK 3 window hosting a WebKitGTK 4.1 page, the
// command channel between page and native side, events and byte channels to the
// page, single instance, deep links, menus, tray, dialogs, notifications, opener.
// This header is free of GTK and WebKit: nothing above desktop/platform/ includes them.
//
// Threads: `run` owns the main thread. Unless said otherwise a member is called on
// the main thread; `Reply`, `Channel`, `emit`, `post` and the dialog calls may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace wxr::platform {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The one answer of a command. Thread-safe; the first answer wins, later ones are
// dropped, and so is any answer to a page that has since reloaded.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void ok(const Json& value) = 0;
  virtual void ok_bytes(Bytes bytes) = 0;  // raw answer (application/octet-stream)
  virtual void err(const Json& value) = 0;
};
using ReplyPtr = std::shared_ptr<Reply>;

// A byte channel the page created and passed as a command argument. Thread-safe;
// `send` never blocks on the page and keeps the order of the calls. It returns
// false once the page that made the channel is gone (reload, navigation).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(std::span<const std::uint8_t> message) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

struct Command {
  std::string name;
  bool raw = false;  // true: `body` holds raw bytes; false: `args` holds the JSON object
  Json args = Json::object();
  Bytes body;
  // The request's "x-" headers, names in lower case, values as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of header `name` (compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1;
};

struct Geometry {
  std::optional<int> x, y;  // nothing where positions cannot be read (Wayland)
  int width = 0, height = 0;  // inner size, physical pixels
  bool minimized = false, maximized = false, visible = false;
};

enum class WindowEvent { kMoved, kResized, kCloseRequested, kFocusLost };

struct MessageDialog {
  std::string title, message, ok_label, cancel_label;
  bool warning = true;
};

struct FileDialog {
  enum class Kind { kOpenMany, kOpenOne, kSave } kind = Kind::kOpenMany;
  std::string filter_name;               // empty: no filter
  std::vector<std::string> extensions;   // "png" ...
  std::string suggested_name;            // save only
};

// What the shell above installs. Every callback runs on the main thread.
struct Handlers {
  // Returns whether the name is a command; a known command is answered through the
  // reply, now or later from any thread. Unknown names get the platform's error.
  std::function<bool(Command, ReplyPtr)> invoke;
  std::function<void(std::vector<std::string> args, std::string cwd)> second_instance;
  // The arguments of this or a later start that begin with "wexmor:" or
  // "wexmor-live:", as one JSON array text, texts as received.
  std::function<void(std::string urls_json)> deep_link;
  std::function<void(std::string_view id)> menu_event;
  // Returns true to let a close request pass (kCloseRequested only).
  std::function<bool(WindowEvent)> window_event;
  // A request to end without an exit code (SIGINT, SIGTERM, the session's end).
  // Returns true to let it pass.
  std::function<bool()> exit_requested;
  // Files dropped onto the window, in order.
  std::function<void(std::vector<std::string>)> files_dropped;
};

struct Config {
  std::string app_id;          // reverse-domain identifier, names the bus name and folders
  std::string title = "Wexmor";
  std::string product = "Wexmor";
  int width = 1120, height = 740, min_width = 760, min_height = 520;
  std::string start_page = "index.html";
  // Looks up an embedded page asset: (decoded bytes, content type, policy header).
  struct Asset {
    Bytes bytes;
    std::string content_type;
    std::string csp;  // empty: no policy header
  };
  std::function<std::optional<Asset>(std::string_view path)> asset;
  // Allows asset-protocol reads of an absolute path; empty: refuse all.
  std::function<bool(std::string_view path)> asset_allowed;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Runs `fn` on the main thread soon. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // The live channel named by a command argument {"__channel": id}, or nullptr.
  virtual ChannelPtr channel(const Json& arg) = 0;

  // The arguments of the first start (this process), as given.
  virtual const std::vector<std::string>& start_args() const = 0;

  virtual void show_window() = 0;  // show, un-minimise, focus
  virtual void hide_window() = 0;
  virtual void exit(int code) = 0;
  // Releases the single-instance name, then replaces this process with a new start.
  // Returns only on failure, with its text.
  virtual std::string restart() = 0;
  virtual void clear_web_data(std::function<void(bool ok)> done) = 0;
  virtual Geometry geometry() = 0;
  virtual void set_geometry(const Geometry& g) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Opens a file with its default application; "" on success or the error text.
  virtual std::string open_path(std::string_view path) = 0;
  virtual std::string data_dir() const = 0;   // <user data>/<app id>
  virtual std::string cache_dir() const = 0;  // <user cache>/<app id>

  // Dialogs: shown on the main thread while the calling (non-main) thread waits.
  // Results that are not local paths are dropped. Nothing: cancelled.
  virtual std::vector<std::string> file_dialog(const FileDialog& d) = 0;
  // True when the confirming button was pressed.
  virtual bool message_dialog(const MessageDialog& d) = 0;
};

// Builds the application and runs it until it exits; returns the exit status.
// `setup` runs once on the main thread when the window exists, before the page loads.
int run(Config config, Handlers handlers, std::function<void(Shell&)> setup, int argc,
        char** argv);

}  // namespace wxr::platform
