// wxr-mesh-driver: runs one mesh node and speaks JSON lines on its standard
// streams, for the multi-host test network (one driver per host namespace). Not a
// user program and not installed.
//
//   wxr-mesh-driver [--port P] [--tick-ms N] [--max-hops N] [--max-seconds N]
//
// Prints {"ready":{"port":P}} once the node listens (on P, default 47900), or
// {"fatal":"…"} and exits 2. Each input line {"id":…,"cmd":"…",…} is run in order
// and answered by {"id":…,"result":…} or {"error":"…","id":…}:
//   scopes  {"seed":hex32,"scopes":[{"contact":hex32,"key":hex32}|{"room":hex16,"key":hex32}]}
//           sets the identity (from the seed) and the scopes → {"own":hex32}
//   connect {"addr":"a.b.c.d:p"|"[v6]:p","name":"ip"} → {"link":n} (0: node stopped)
//   drop    {"link":n} → {}
//   send    {"contact":hex32|"room":hex16,"body":hex} → {"bundle":hex16}
//   links   → {"links":[{"addr":…,"id":…,"via":…}]}
//   held    → {"held":n}
// Every router event is printed as {"event":{"kind":"message"|"receipt"|…,…}}.
// EOF, or the end of --max-seconds (default 600), stops the node and exits 0.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/json_depth.h"
#include "mesh/node.h"

namespace {

using namespace wxr;
using namespace wxr::mesh;
using Json = nlohmann::json;

constexpr std::size_t kMaxLine = 1 << 20;

std::mutex out_m;

void emit(const Json& j) {
  const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lk(out_m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fatal(const std::string& text) {
  emit(Json{{"fatal", text}});
  std::_Exit(2);
}

struct Args {
  std::uint16_t port = 47'900;
  long tick_ms = 1000;
  long max_hops = 12;
  long max_seconds = 600;
};

long number(const std::string& v, long lo, long hi) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < lo || n > hi) fatal("driver: bad number " + v);
  return n;
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) fatal("driver: " + flag + " needs a value");
    const std::string v = argv[++i];
    if (flag == "--port") {
      a.port = static_cast<std::uint16_t>(number(v, 0, 65535));
    } else if (flag == "--tick-ms") {
      a.tick_ms = number(v, 1, 60'000);
    } else if (flag == "--max-hops") {
      a.max_hops = number(v, 1, Router::kMaxHopLimit);
    } else if (flag == "--max-seconds") {
      a.max_seconds = number(v, 1, 86'400);
    } else {
      fatal("driver: unknown flag " + flag);
    }
  }
  return a;
}

// A bad command: its text goes back as the error.
struct Bad {
  std::string text;
};

std::string text_of(const Json& p, const char* key) {
  if (!p.contains(key) || !p[key].is_string()) throw Bad{std::string("missing ") + key};
  return p[key].get<std::string>();
}
template <std::size_t N>
ByteArray<N> hex_of(const Json& p, const char* key) {
  auto v = hex_array<N>(text_of(p, key), HexCase::Either);
  if (!v) throw Bad{std::string("hex: ") + key};
  return *v;
}
Bytes bytes_of(const Json& p, const char* key) {
  auto v = hex_decode(text_of(p, key), HexCase::Either);
  if (!v) throw Bad{std::string("hex: ") + key};
  return *v;
}

Json event_json(const Event& e) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Event::Message>) {
          return {{"kind", "message"},   {"id", hex_lower(v.id)}, {"from", hex_lower(v.from)},
                  {"hops", v.hops},      {"scope", v.kind},       {"body", hex_lower(v.body)},
                  {"created", v.created}};
        } else if constexpr (std::is_same_v<T, Event::Receipt>) {
          return {{"kind", "receipt"}, {"id", hex_lower(v.id)}};
        } else if constexpr (std::is_same_v<T, Event::Realtime>) {
          return {{"kind", "realtime"}, {"link", v.link}, {"payload", hex_lower(v.payload)}};
        } else {
          return {{"kind", "drop"}, {"link", v.link}, {"payload", hex_lower(v.payload)}};
        }
      },
      e.v);
}

class Driver {
 public:
  Driver(runtime::Runtime& rt, MeshNode node) : rt_(rt), node_(std::move(node)) {}

  Json run(const std::string& cmd, const Json& p) {
    if (cmd == "scopes") return scopes(p);
    if (cmd == "connect") return connect(p);
    if (cmd == "drop") {
      if (!p.contains("link") || !p["link"].is_number_unsigned()) throw Bad{"missing link"};
      node_.drop_link(p["link"].get<std::uint64_t>());
      return Json::object();
    }
    if (cmd == "send") return send(p);
    if (cmd == "links") {
      Json out = Json::array();
      for (const auto& l : node_.links()) {
        out.push_back({{"addr", l.addr.to_string()}, {"id", l.id}, {"via", l.via}});
      }
      return {{"links", out}};
    }
    if (cmd == "held") return {{"held", node_.with([](Router& r) { return r.held().size(); })}};
    throw Bad{"unknown cmd " + cmd};
  }

 private:
  Json scopes(const Json& p) {
    const Secret<32> seed(hex_of<32>(p, "seed"));
    if (!p.contains("scopes") || !p["scopes"].is_array()) throw Bad{"missing scopes"};
    std::vector<ScopeEntry> entries;
    for (const Json& s : p["scopes"]) {
      if (!s.is_object()) throw Bad{"scope: not an object"};
      const ByteArray<32> key = hex_of<32>(s, "key");
      if (s.contains("contact")) {
        entries.push_back({Scope::Contact{hex_of<32>(s, "contact")}, ScopeKey{1, Secret<32>(key)}});
      } else {
        entries.push_back(
            {Scope::Conversation{hex_of<16>(s, "room")}, ScopeKey{2, Secret<32>(key)}});
      }
    }
    me_.emplace(crypto::Identity::from_seed(seed));
    const auto own = me_->public_key();
    node_.with([&](Router& r) { r.set_scopes(std::move(entries), own, now_ms()); });
    return {{"own", hex_lower(own)}};
  }

  Json connect(const Json& p) {
    const auto addr = SocketAddr::parse(text_of(p, "addr"));
    if (!addr) throw Bad{"addr"};
    const std::string name = p.contains("name") && p["name"].is_string() ? p["name"] : "ip";
    auto r = rt_.block_on(node_.connect(*addr, name));
    if (!r) throw Bad{"runtime stopped"};
    if (!*r) throw Bad{r->error().text()};
    return {{"link", **r}};
  }

  Json send(const Json& p) {
    if (!me_) throw Bad{"no identity: send scopes first"};
    const Bytes body = bytes_of(p, "body");
    const std::optional<Scope> scope =
        p.contains("contact") ? std::optional<Scope>(Scope::Contact{hex_of<32>(p, "contact")})
        : p.contains("room")  ? std::optional<Scope>(Scope::Conversation{hex_of<16>(p, "room")})
                              : std::nullopt;
    if (!scope) throw Bad{"missing contact or room"};
    const auto id = node_.with(
        [&](Router& r) { return r.send(*scope, body, &*me_, me_->public_key(), now_ms(), 3600); });
    if (!id) throw Bad{"not sent"};
    return {{"bundle", hex_lower(*id)}};
  }

  runtime::Runtime& rt_;
  MeshNode node_;
  std::optional<crypto::Identity> me_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Args args = parse_args(argc, argv);
  runtime::Runtime rt;
  RouterConfig config;
  config.max_hops = static_cast<std::uint8_t>(args.max_hops);
  NodeOptions options;
  options.tick = std::chrono::milliseconds(args.tick_ms);
  auto started = rt.block_on(MeshNode::start(
      args.port, config,
      [](const Event& e) {
        emit(Json{{"event", event_json(e)}});
      },
      {}, options));
  if (!started) fatal("driver: runtime stopped");
  if (!*started) fatal("driver: start: " + started->error().text());
  MeshNode node = std::move(**started);
  emit(Json{{"ready", {{"port", node.port()}}}});

  // The time limit: a driver left behind by a killed test ends on its own.
  std::thread([s = args.max_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(s));
    std::_Exit(0);
  }).detach();

  Driver driver(rt, node);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() > kMaxLine || !json_depth::within(line)) {
      emit(Json{{"error", "driver: line too long or too deep"}, {"id", nullptr}});
      continue;
    }
    const Json req = Json::parse(line, nullptr, false);
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      emit(Json{{"error", "driver: not a command"}, {"id", nullptr}});
      continue;
    }
    const Json id = req.contains("id") ? req["id"] : Json(nullptr);
    try {
      emit(Json{{"id", id}, {"result", driver.run(req["cmd"].get<std::string>(), req)}});
    } catch (const Bad& b) {
      emit(Json{{"error", b.text}, {"id", id}});
    }
  }
  node.stop();
  return 0;
}
