// The one-to-one media proxy methods and the meeting-media methods.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "api/engine.h"
#include "api/methods/calls.h"
#include "base/secret.h"
#include "calls/util.h"

namespace wxr::api {

namespace {

namespace media = calls::media;
namespace mm = calls::meetmedia;

// Shorter base keys are refused: an empty one derives a key anyone can compute.
constexpr std::size_t kMinBaseKey = 16;

EngineError not_open() { return EngineError::coded("MEDIA_OFF", "meet.media.open first"); }
EngineError bad(std::string_view what) { return EngineError::coded("BAD", what); }

std::shared_ptr<const calls::MediaPoster> media_poster(Engine& e) {
  return std::make_shared<ClientMediaPoster>(e.poster());
}

std::shared_ptr<MeetSlot> meet_slot(Engine& e) {
  auto& slot = e.event_targets().meet;
  std::lock_guard lk(slot.m);
  return std::dynamic_pointer_cast<MeetSlot>(slot.value);
}

// The text of member key when it is a string, else the empty text.
std::string text_or_empty(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t kid_of(const Json& obj) { return count_member(obj, "kid").value_or(0); }

std::expected<Bytes, EngineError> base_key(const std::string& text) {
  auto key = unhex_vec(text);
  if (!key) return std::unexpected(key.error());
  if (key->size() < kMinBaseKey) return std::unexpected(bad("baseKey"));
  return key;
}

bool non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

Json port_answer(const mm::MeetMedia& m) {
  return Json{{"port", m.port()}, {"maxPayload", mm::kMaxPayload}};
}

}  // namespace

bool ClientMediaPoster::post(calls::MediaJob job) const {
  struct Seam final : calls::MediaClient {
    Client& c;
    explicit Seam(Client& client) : c(client) {}
    bool meet_media_send(const calls::PeerId& peer, ByteView d) override {
      return c.meet_media_send(peer, d);
    }
    bool media_send(const calls::PeerId& peer, ByteView d) override {
      return c.media_send(peer, d);
    }
  };
  return poster_.post([job = std::move(job)](Client& c, std::uint64_t now) mutable {
    Seam seam(c);
    job(seam, now);
  });
}

void release_call_media(CallMedia& cm, EventTargets& targets) {
  std::map<calls::PeerId, std::shared_ptr<media::Proxy>> proxies;
  std::map<ByteArray<32>, std::shared_ptr<MediaProxy>> slots;
  std::shared_ptr<MeetMedia> meet;
  {
    std::lock_guard lk(cm.proxies_m);
    {
      std::lock_guard lk2(cm.proxies.m);
      proxies.swap(cm.proxies.proxies);
    }
    std::lock_guard lk3(targets.proxies.m);
    slots.swap(targets.proxies.value);
  }
  {
    std::lock_guard lk(targets.meet.m);
    meet = std::exchange(targets.meet.value, nullptr);
  }
  // Released here, outside every lock.
}

// ---- One-to-one media proxies ----

Answer media_open(Engine& e, const Json& params) {
  auto text = str_param(params, "peer");
  if (!text) return std::unexpected(text.error());
  auto peer = unhex<32>(*text);
  if (!peer) return std::unexpected(peer.error());
  CallMedia& cm = e.call_media();
  std::lock_guard lk(cm.proxies_m);
  auto port = e.on_runtime([&cm, poster = media_poster(e), p = *peer](runtime::Executor ex) {
    return media::open(cm.proxies, ex, poster, p);
  });
  if (!port) return std::unexpected(EngineError::io(port.error().message()));
  std::shared_ptr<media::Proxy> proxy;
  {
    std::lock_guard lk2(cm.proxies.m);
    proxy = cm.proxies.proxies.at(*peer);
  }
  auto& slots = e.event_targets().proxies;
  std::lock_guard lk3(slots.m);
  if (!slots.value.contains(*peer)) slots.value[*peer] = std::make_shared<ProxySlot>(proxy);
  return Json{{"port", *port}};
}

Answer media_close(Engine& e, const Json& params) {
  auto text = str_param(params, "peer");
  if (!text) return std::unexpected(text.error());
  auto peer = unhex<32>(*text);
  if (!peer) return std::unexpected(peer.error());
  CallMedia& cm = e.call_media();
  std::shared_ptr<MediaProxy> slot;
  {
    std::lock_guard lk(cm.proxies_m);
    media::close(cm.proxies, *peer);
    auto& slots = e.event_targets().proxies;
    std::lock_guard lk2(slots.m);
    if (auto it = slots.value.find(*peer); it != slots.value.end()) {
      slot = std::move(it->second);
      slots.value.erase(it);
    }
  }
  return Json::object();
}

// ---- Meeting media ----

Answer meet_media_open(Engine& e, const Json&) {
  if (auto held = meet_slot(e)) return port_answer(held->object());
  const ByteArray<32> identity = e.call([](Client& c, std::uint64_t) { return c.id(); });
  auto poster = media_poster(e);
  auto opened = e.on_runtime(
      [poster, identity, ledger = e.call_media().ledger](runtime::Executor ex) {
        return mm::MeetMedia::open(ex, poster, identity, ledger);
      });
  if (!opened) return std::unexpected(EngineError::io(opened.error().message()));
  auto fresh = std::make_shared<MeetSlot>(std::move(*opened), std::move(poster));
  std::shared_ptr<MeetMedia> winner;
  {
    auto& slot = e.event_targets().meet;
    std::lock_guard lk(slot.m);
    // Of two openers that both found the slot empty, the first to store wins.
    if (!slot.value) slot.value = fresh;
    winner = slot.value;
  }
  auto held = std::dynamic_pointer_cast<MeetSlot>(winner);
  if (!held) return std::unexpected(not_open());
  return port_answer(held->object());  // a losing fresh object is released on return
}

Answer meet_media_close(Engine& e, const Json&) {
  std::shared_ptr<MeetMedia> released;
  {
    auto& slot = e.event_targets().meet;
    std::lock_guard lk(slot.m);
    released = std::exchange(slot.value, nullptr);
  }
  return Json::object();
}

Answer meet_media_key(Engine& e, const Json& params) {
  const auto held = meet_slot(e);
  if (!held) return std::unexpected(not_open());
  auto text = str_param(params, "baseKey");
  if (!text) return std::unexpected(text.error());
  auto key = base_key(*text);
  if (!key) return std::unexpected(key.error());
  std::optional<calls::util::Identity> signer;
  if (const auto it = params.find("sigSeed"); it != params.end() && it->is_string()) {
    auto seed = unhex<32>(it->get_ref<const std::string&>());
    if (!seed) return std::unexpected(seed.error());
    signer = calls::util::Identity::from_seed(*seed);
    secure_wipe(seed->data(), seed->size());
  }
  const bool signing = signer.has_value();
  held->object().set_tx_key(*key, kid_of(params), std::move(signer));
  secure_wipe(key->data(), key->size());
  if (!signing) return Json::object();
  return Json{{"maxPayload", mm::kMaxSignedPayload}};
}

Answer meet_media_keys(Engine& e, const Json& params) {
  const auto held = meet_slot(e);
  if (!held) return std::unexpected(not_open());
  std::vector<mm::RxKey> keys;
  const auto wipe_all = [&keys] {
    for (auto& k : keys) secure_wipe(k.base_key.data(), k.base_key.size());
  };
  const auto list = params.find("keys");
  if (list != params.end() && list->is_array()) {
    for (const Json& el : *list) {
      auto origin = unhex<8>(text_or_empty(el, "origin"));
      if (!origin) return wipe_all(), std::unexpected(origin.error());
      const bool has_key = el.contains("baseKey") && el["baseKey"].is_string();
      auto key = base_key(has_key ? el["baseKey"].get<std::string>() : std::string());
      if (!key) return wipe_all(), std::unexpected(key.error());
      keys.push_back(mm::RxKey{*origin, std::move(*key), kid_of(el)});
    }
  }
  held->object().set_rx_keys(keys);
  wipe_all();
  return Json{{"keys", keys.size()}};
}

Answer meet_media_card(Engine& e, const Json& params) {
  const auto held = meet_slot(e);
  if (!held) return std::unexpected(not_open());
  calls::mediasig::MediaCard cards;
  const auto list = params.find("pubs");
  if (list != params.end() && list->is_array()) {
    for (const Json& el : *list) {
      const bool arr = el.is_array();
      const auto item = [&](std::size_t i) -> const Json* {
        return arr && el.size() > i ? &el[i] : nullptr;
      };
      const Json* o = item(0);
      auto origin = unhex<8>(o && o->is_string() ? o->get<std::string>() : std::string());
      if (!origin) return std::unexpected(origin.error());
      const Json* index = item(1);
      if (!index || !non_negative_integer(*index)) return std::unexpected(bad("senderIndex"));
      const Json* k = item(2);
      auto pub = unhex<32>(k && k->is_string() ? k->get<std::string>() : std::string());
      if (!pub) return std::unexpected(pub.error());
      cards.put(*origin, {index->get<std::uint64_t>(), *pub});
    }
  }
  const std::size_t n = cards.size();
  held->object().set_card(std::move(cards));
  return Json{{"pubs", n}};
}

Answer meet_media_peers(Engine& e, const Json& params) {
  const auto held = meet_slot(e);
  if (!held) return std::unexpected(not_open());
  mm::PeerSet peers;
  const auto list = params.find("peers");
  if (list != params.end() && list->is_array()) {
    for (const Json& el : *list) {
      auto id = unhex<32>(text_or_empty(el, "id"));
      if (!id) return std::unexpected(id.error());
      mm::Nbr nbr;
      if (const auto t = el.find("tiles"); t != el.end() && t->is_array()) {
        nbr.tiles.emplace();
        for (const Json& tile : *t) {
          if (!tile.is_string()) continue;
          if (auto o = unhex<8>(tile.get_ref<const std::string&>())) nbr.tiles->insert(*o);
        }
      }
      nbr.max_layer = static_cast<std::uint8_t>(
          std::min<std::uint64_t>(count_member(el, "maxLayer").value_or(255), 255));
      nbr.audio = flag_on(el, "audio");
      peers.insert_or_assign(*id, std::move(nbr));
    }
  }
  const std::size_t n = peers.size();
  held->object().set_peers(std::move(peers));
  return Json{{"peers", n}};
}

Answer meet_media_stats(Engine& e, const Json&) {
  const auto held = meet_slot(e);
  if (!held) return std::unexpected(EngineError::coded("MEDIA_OFF", "not open"));
  // The two send-side drop counters stay internal.
  static const std::set<std::string_view> kInternal = {"noKey", "oversize"};
  Json out = Json::object();
  for (const auto& [name, value] : held->object().stats().named()) {
    if (!kInternal.contains(name)) out[std::string(name)] = value;
  }
  return out;
}

}  // namespace wxr::api
