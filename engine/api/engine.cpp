#include "api/engine.h"

#include "api/live_slots.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "api/engine_config.h"
#include "api/methods/offline.h"
#include "mesh/offline_methods.h"
#include "runtime/clock.h"
#include "client/client_api_seams.h"
#include "messaging/backup.h"
#include "store/shred.h"
#include "store/store.h"

namespace wxr::api {

namespace {

inline constexpr std::uint64_t kMailboxQuota = 67'108'864;

std::expected<std::unique_ptr<Store>, EngineError> open_store(const std::string& data_dir,
                                                              const Bytes& key) {
  ByteArray<32> k{};
  std::copy(key.begin(), key.end(), k.begin());
  const Secret<32> store_key(k);
  secure_wipe(k.data(), k.size());
  errno = 0;
  auto fs =
      FileStore::open_with_counter(data_dir, store_key, FileStore::counter_path_for(data_dir));
  if (!fs) {
    const int err = errno;
    return std::unexpected(
        EngineError::io(err != 0 ? std::strerror(err) : "the store cannot be opened"));
  }
  std::unique_ptr<Store> store = std::make_unique<ShredStore>(std::move(*fs));
  (void)backup::apply_pending(*store);
  return store;
}

}  // namespace

udp::Job<Client> media_job(const ByteArray<32>& peer, Bytes datagram) {
  return [peer, datagram = std::move(datagram)](Client& c, std::uint64_t) {
    if (ConnEntry* e = c.conn_for(peer)) e->conn.send_datagram(7, datagram);
  };
}

std::expected<std::shared_ptr<Engine>, EngineError> Engine::create(std::string data_dir,
                                                                   Bytes device_key,
                                                                   std::string config,
                                                                   EngineOptions options) {
  if (device_key.size() != 32) {
    return std::unexpected(EngineError::invalid("device_key must be 32 bytes"));
  }
  auto cfg = parse_json_text(config);
  if (!cfg) return std::unexpected(cfg.error());
  if (!cfg->is_object()) *cfg = Json::object();
  auto store = open_store(data_dir, device_key);
  secure_wipe(device_key.data(), device_key.size());
  if (!store) return std::unexpected(store.error());
  auto client_cfg = client_settings(*cfg);
  if (!client_cfg) return std::unexpected(client_cfg.error());
  auto rt = std::make_unique<runtime::Runtime>();
  auto client = Client::open(std::move(*store), std::move(*client_cfg));
  if (!client) {
    return std::unexpected(EngineError::io(std::string(client::open_error_text(client.error()))));
  }
  const auto port = config_port(*cfg, data_dir);
  if (!port) return std::unexpected(port.error());
  auto spawned = udp::spawn(rt->executor(), std::make_unique<Client>(std::move(*client)), *port,
                            std::move(options.net));
  if (!spawned) return std::unexpected(EngineError::io(spawned.error()));
  write_port_file(data_dir, spawned->port);
  std::shared_ptr<Engine> e;
  try {
    e.reset(new Engine(std::move(rt), std::move(*spawned), std::move(options.clock_ms)));
  } catch (const std::system_error& x) {
    return std::unexpected(EngineError::io(x.what()));  // no request worker could start
  }
  const client::IpMode mode = default_ip_mode(*cfg);
  e->call([mode](Client& c, std::uint64_t now) {
    if (!client::ip_mode_set(c)) client::set_ip_mode(c, now, mode);
    client::set_mailbox_quota(c, kMailboxQuota);
  });
  return e;
}

Engine::Engine(std::unique_ptr<runtime::Runtime> runtime, udp::Spawned<Client> spawned,
               std::function<std::uint64_t()> clock_ms)
    : poster_(spawned.handle.poster),
      net_{std::move(spawned.handle), std::move(spawned.events), std::move(spawned.bridge),
           std::move(spawned.stats)},
      port_(spawned.port),
      clock_ms_(std::move(clock_ms)),
      runtime_(std::move(runtime)) {
  call_core_.core.set_live(live_slots(targets_));
  offline_host_ = make_offline_host(poster_, targets_, runtime_->executor(), port_, clock_ms_);
  if (clock_ms_) offline_->clock = clock_ms_;
  install_ptt_target(*targets_, offline_ref());  // push-to-talk needs no offline mode
  runtime_->spawn(mesh::drain_bridge(std::move(net_.bridge), offline_));
}

Engine::~Engine() {
  workers_.reset();
  release_call_media(*call_media_, *targets_);
  // The node's accept filter holds the offline state: stopping it breaks the cycle.
  mesh::offline_shutdown(offline_ref());
  if (runtime_ && !runtime::on_runtime_thread()) {
    // Peers see this engine leave now, not when their idle timeout notices. The
    // second job is taken only after a loop pass, which sends the closes.
    (void)udp::call_blocking(poster_, [](Client& c, std::uint64_t now) { c.close_all(now); });
    (void)udp::call_blocking(poster_, [](Client&, std::uint64_t) {});
  }
  // The swarms' sockets and the edge timer belong to the runtime: they go first.
  {
    std::map<std::string, std::shared_ptr<SwarmNet>> swarms;
    {
      std::lock_guard lk(targets_->swarms.m);
      swarms.swap(targets_->swarms.value);
    }
    std::shared_ptr<EdgeNet> edge;
    {
      std::lock_guard lk(targets_->edge.m);
      edge.swap(targets_->edge.value);
    }
  }
  runtime_.reset();
}

void Engine::set_listener(std::unique_ptr<EventListener> host) {
  std::unique_ptr<EventListener> replaced;
  {
    std::lock_guard lk(targets_->listener.m);
    replaced = std::exchange(targets_->listener.listener, ThreadedListener::start(std::move(host)));
  }
  replaced.reset();       // its thread delivers what it holds and ends by itself
  if (!runtime_) return;  // the network task is gone: no event will come
  runtime::Receiver<ClientEvent> events;
  {
    std::lock_guard lk(net_m_);
    auto [tx, rx] = runtime::make_unbounded<ClientEvent>(runtime::Notify(runtime_->executor()));
    events = std::exchange(net_.events, std::move(rx));
  }
  runtime_->spawn(event_pump(std::move(events), PumpContext{targets_, bridge_, poster_}));
}

void Engine::send_net_command(udp::NetCmd cmd) {
  std::lock_guard lk(net_m_);
  (void)net_.handle.commands.send(cmd);
}

std::vector<SocketAddr> Engine::local_candidates() {
  bool dual_stack;
  {
    std::lock_guard lk(net_m_);
    dual_stack = net_.handle.local.is_v6();
  }
  return udp::candidates_for(port_, dual_stack);
}
std::uint64_t Engine::now_ms() const { return clock_ms_ ? clock_ms_() : wxr::now_ms(); }

void Engine::stop_network_for_tests() {
  release_call_media(*call_media_, *targets_);
  runtime_.reset();
}

}  // namespace wxr::api
