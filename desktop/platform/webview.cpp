// Application, window, page schemes and the command channel.
#include <glib-unix.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/json_depth.h"
#include "desktop/platform/gtk_shell.h"

namespace wxr::platform {
namespace {

std::thread::id g_main_thread;

constexpr std::size_t kMaxBody = 64u << 20;  // larger raw bodies are refused
constexpr std::size_t kMaxEarlyEvents = 64;  // events kept for the first page

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(g_ascii_tolower(c));
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

GBytes* to_gbytes(std::string_view s) { return g_bytes_new(s.data(), s.size()); }

// Finishes `req` with a complete in-memory answer. Takes ownership of `body`.
void finish(WebKitURISchemeRequest* req, guint status, const char* type, GBytes* body,
            const std::vector<std::pair<const char*, std::string>>& extra = {}) {
  GInputStream* in = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(in, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type);
  for (const auto& [k, v] : extra) soup_message_headers_append(h, k, v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(body);
}

std::vector<std::pair<const char*, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", kAppOrigin},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Max-Age", "86400"},
          {"Cache-Control", "no-store"}};
}

void finish_json(WebKitURISchemeRequest* req, guint status, const Json& value) {
  // Engine answers are values now, not texts it wrote: a stray invalid byte is
  // replaced rather than thrown out of the main loop.
  finish(req, status, "application/json",
         to_gbytes(value.dump(-1, ' ', false, Json::error_handler_t::replace)), cors_headers());
}

std::optional<Bytes> read_body(WebKitURISchemeRequest* req) {
  Bytes out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return out;
  std::uint8_t chunk[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr);
    if (n < 0 || out.size() + std::size_t(n) > kMaxBody) {
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  g_object_unref(in);
  return out;
}

// The sink of one command's resolver. The request itself stays on the main thread
// in `Core::pending`; the answer finds it there by number, or finds it gone because
// the page that asked has reloaded.
void post_answer(std::shared_ptr<Core> core, std::uint64_t id, Answer a);

// Answers "no answer" when a resolver is dropped unanswered, so that the page's
// request does not wait for ever.
struct AnswerGuard {
  AnswerGuard(std::shared_ptr<Core> c, std::uint64_t i) : core(std::move(c)), id(i) {}
  AnswerGuard(const AnswerGuard&) = delete;
  std::shared_ptr<Core> core;
  std::uint64_t id;
  bool fired = false;
  ~AnswerGuard() {
    if (!fired) post_answer(core, id, {Answer::Kind::Err, "no answer", {}});
  }
};

desktop::Resolver::Sink answer_sink(std::shared_ptr<Core> core, std::uint64_t id) {
  auto guard = std::make_shared<AnswerGuard>(std::move(core), id);
  return [guard](Answer a) {
    guard->fired = true;
    post_answer(guard->core, guard->id, std::move(a));
  };
}

void post_answer(std::shared_ptr<Core> core, std::uint64_t id, Answer a) {
  {
    struct Job {
      std::shared_ptr<Core> core;
      std::uint64_t id;
      Answer answer;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          auto it = j->core->pending.find(j->id);
          if (it != j->core->pending.end()) {
            Answer& a = j->answer;
            if (a.kind == Answer::Kind::OkBytes) {
              auto* v = new Bytes(std::move(a.bytes));
              GBytes* b = g_bytes_new_with_free_func(
                  v->data(), v->size(), [](gpointer q) { delete static_cast<Bytes*>(q); }, v);
              finish(it->second, 200, "application/octet-stream", b, cors_headers());
            } else {
              finish_json(it->second, a.kind == Answer::Kind::Ok ? 200 : 400, a.value);
            }
            g_object_unref(it->second);
            j->core->pending.erase(it);
          }
          delete j;
          return G_SOURCE_REMOVE;
        },
        new Job{core, id, std::move(a)}, nullptr);
  }
}

class ChannelImpl final : public desktop::Channel {
 public:
  ChannelImpl(GtkShell* shell, std::shared_ptr<Core> core, std::uint32_t id,
              std::uint64_t generation)
      : shell_(shell), core_(std::move(core)), id_(id), generation_(generation) {}
  bool send(ByteView message) override {
    auto pushed = core_->outbox.push(generation_, id_, message);
    if (pushed.was_empty) shell_->post({});  // wakes the flush
    return pushed.accepted;
  }

 private:
  GtkShell* shell_;
  std::shared_ptr<Core> core_;
  std::uint32_t id_;
  std::uint64_t generation_;
};

}  // namespace

void set_main_thread() { g_main_thread = std::this_thread::get_id(); }
std::thread::id main_thread_id() { return g_main_thread; }

void check_main_thread(const char* where) {
  if (std::this_thread::get_id() != g_main_thread) {
    std::fprintf(stderr, "wexmor: %s called off the main thread\n", where);
    std::abort();
  }
}

void GtkShell::post(std::function<void()> fn) {
  // An empty job only wakes the flush of queued records.
  if (!fn) {
    if (core_->wake_pending.exchange(true)) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          auto* s = static_cast<GtkShell*>(self);
          s->core_->wake_pending = false;
          s->flush();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    return;
  }
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkShell::emit(std::string_view event, nlohmann::json payload) {
  std::string text = Json{{"event", event}, {"payload", payload}}.dump();
  if (!core_->page_seen.load(std::memory_order_acquire)) {
    std::lock_guard lock(core_->early_mu);
    if (!core_->page_seen.load(std::memory_order_relaxed)) {
      if (core_->early.size() < kMaxEarlyEvents) core_->early.push_back(std::move(text));
      return;
    }
  }
  auto pushed =
      core_->outbox.push(core_->outbox.generation(), kEventChannel,
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (pushed.was_empty) post({});
}

std::shared_ptr<desktop::Channel> GtkShell::channel(const nlohmann::json& arg) {
  if (!arg.is_object() || !arg.contains("__channel")) return nullptr;
  const Json& id = arg["__channel"];
  if (!id.is_number_unsigned() || id.get<std::uint64_t>() == 0 ||
      id.get<std::uint64_t>() > UINT32_MAX)
    return nullptr;
  return std::make_shared<ChannelImpl>(this, core_, id.get<std::uint32_t>(),
                                       core_->outbox.generation());
}

void GtkShell::flush() {
  WXR_MAIN_THREAD();
  if (!pull_ || core_->outbox.empty()) return;
  answer_pull();
}

void GtkShell::answer_pull() {
  WebKitURISchemeRequest* req = pull_;
  pull_ = nullptr;
  auto* batch = new Bytes(core_->outbox.take());
  GBytes* b = g_bytes_new_with_free_func(
      batch->data(), batch->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, batch);
  finish(req, 200, "application/octet-stream", b, cors_headers());
  g_object_unref(req);
}

void GtkShell::page_committed() {
  WXR_MAIN_THREAD();
  // The old page's held requests, queued records and channels die with it. Its
  // requests are finished now: WebKit serves the new page's requests to this scheme
  // only once the old ones are done.
  core_->outbox.reset();
  if (pull_) answer_pull();
  for (auto& [id, req] : core_->pending) {
    finish_json(req, 410, "page gone");
    g_object_unref(req);
  }
  core_->pending.clear();
  // The events emitted before any page existed belong to the first; its first pull takes them.
  if (!core_->page_seen.load(std::memory_order_acquire)) {
    std::lock_guard lock(core_->early_mu);
    auto gen = core_->outbox.generation();
    for (const std::string& text : core_->early)
      core_->outbox.push(gen, kEventChannel,
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    core_->early.clear();
    core_->page_seen.store(true, std::memory_order_release);
  }
}

void GtkShell::handle_ipc(WebKitURISchemeRequest* req) {
  WXR_MAIN_THREAD();
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* hdrs = webkit_uri_scheme_request_get_http_headers(req);
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    finish(req, 204, "text/plain", g_bytes_new(nullptr, 0), cors_headers());
    return;
  }
  // Only our page's main frame holds the token; a frame of another origin (an asset
  // frame) fails both tests.
  const char* origin = hdrs ? soup_message_headers_get_one(hdrs, "Origin") : nullptr;
  const char* token = hdrs ? soup_message_headers_get_one(hdrs, "Wexmor-Token") : nullptr;
  if (!method || std::strcmp(method, "POST") != 0 || !origin ||
      std::strcmp(origin, kAppOrigin) != 0 || !token || core_->token != token) {
    finish_json(req, 403, "forbidden");
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(req);
  if (path == "/pull") {
    if (pull_) answer_pull();  // at most one held pull; the older one goes back now
    pull_ = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
    flush();
    return;
  }
  if (!starts_with(path, "/invoke/")) {
    finish_json(req, 404, "not found");
    return;
  }
  char* name = g_uri_unescape_string(path.substr(8).data(), nullptr);
  desktop::Invocation inv;
  inv.name = name ? name : "";
  g_free(name);
  auto body = read_body(req);
  if (!body) {
    finish_json(req, 413, "too large");
    return;
  }
  const char* type = soup_message_headers_get_one(hdrs, "Content-Type");
  if (!type || !starts_with(type, "application/json")) {
    inv.body = std::move(*body);
    soup_message_headers_foreach(
        hdrs,
        [](const char* k, const char* v, gpointer h) {
          std::string key = lower(k);
          if (starts_with(key, "x-")) static_cast<desktop::Headers*>(h)->emplace_back(key, v);
        },
        &inv.headers);
  } else {
    // Measured before parsing: commands copy and write the value out recursively.
    if (!json_depth::within({reinterpret_cast<const char*>(body->data()), body->size()})) {
      finish_json(req, 400, std::string(json_depth::kTooDeep));
      return;
    }
    Json args = body->empty() ? Json::object() : Json::parse(*body, nullptr, false);
    if (!args.is_object()) {
      finish_json(req, 400, "arguments must be a JSON object");
      return;
    }
    inv.body = std::move(args);
  }
  std::optional<std::string> refused;
  if (config_.access)
    refused = config_.access(inv.name);
  else if (inv.name.find(':') != std::string::npos)
    refused = "command " + inv.name + " not allowed";
  if (refused) {
    finish_json(req, 403, *refused);
    return;
  }
  std::string cmd_name = inv.name;
  std::uint64_t id = ++core_->next_request;
  core_->pending.emplace(id, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)));
  inv.resolver = std::make_shared<desktop::Resolver>(answer_sink(core_, id));
  auto resolver = inv.resolver;
  if (!handler_ || !handler_->on_command(std::move(inv)))
    resolver->err("unknown command: " + cmd_name);
}

void GtkShell::on_ipc_scheme(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<GtkShell*>(self)->handle_ipc(req);
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  std::string_view path = webkit_uri_scheme_request_get_path(req);
  std::string name(path.empty() || path == "/" ? s->config_.start_page : path.substr(1));
  std::optional<PlatformConfig::Asset> a;
  if (s->config_.asset) a = s->config_.asset(name);
  if (!a) {
    finish(req, 404, "text/plain", to_gbytes("not found"));
    return;
  }
  std::vector<std::pair<const char*, std::string>> extra{{"Cache-Control", "no-store"}};
  if (!a->policy.empty()) extra.emplace_back("Content-Security-Policy", a->policy);
  auto* bytes = new Bytes(std::move(a->bytes));
  GBytes* b = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, bytes);
  finish(req, 200, a->content_type.c_str(), b, extra);
}

void GtkShell::on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  std::optional<std::string> file;
  if (s->config_.asset_file) file = s->config_.asset_file(webkit_uri_scheme_request_get_path(req));
  gchar* data = nullptr;
  gsize len = 0;
  if (!file || !g_file_get_contents(file->c_str(), &data, &len, nullptr)) {
    finish(req, 404, "text/plain", to_gbytes("not found"),
           {{"Access-Control-Allow-Origin", kAppOrigin}});
    return;
  }
  gboolean uncertain = false;
  gchar* ct = g_content_type_guess(file->c_str(), reinterpret_cast<guchar*>(data), len, &uncertain);
  gchar* mime = g_content_type_get_mime_type(ct);
  // Files from the asset protocol are data, never a document that runs script.
  finish(req, 200, mime ? mime : "application/octet-stream", g_bytes_new_take(data, len),
         {{"Content-Security-Policy", "sandbox; script-src 'none'; object-src 'none'"},
          {"X-Content-Type-Options", "nosniff"},
          {"Access-Control-Allow-Origin", kAppOrigin}});
  g_free(mime);
  g_free(ct);
}

std::unique_ptr<desktop::Platform> make_gtk_platform(PlatformConfig config, int argc, char** argv) {
  return std::make_unique<GtkShell>(std::move(config), argc, argv);
}

}  // namespace wxr::platform
