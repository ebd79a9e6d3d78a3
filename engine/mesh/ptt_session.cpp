#include "mesh/ptt_session.h"

#include <algorithm>
#include <variant>

#include "base/hex.h"
#include "base/wire.h"
#include "mesh/node.h"

namespace wxr::mesh {
namespace {

std::string channel_name(std::string_view channel, bool emergency) {
  return emergency ? "!" + std::string(channel) : std::string(channel);
}

std::uint64_t read_be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

Ptt::Ptt(const PttGroup& group, std::string_view channel_text, bool emergency_on,
         const ByteArray<32>& own_id)
    : floor(own_id),
      name(channel_name(channel_text, emergency_on)),
      members(group.members),
      channel(group.secret, as_bytes(name)),
      conv(group.conv),
      secret(group.secret.clone()),
      emergency(emergency_on),
      admin(group.admin) {}

std::uint8_t Ptt::own_prio() const {
  return static_cast<std::uint8_t>(1 + (admin_is_me() ? 1 : 0) + (emergency ? 1 : 0));
}

api::Json Ptt::event(std::string_view type) const {
  return api::Json{{"type", type}, {"conv", hex_lower(conv)}};
}

std::optional<api::Json> Ptt::stats_event() {
  if (latencies.empty()) return std::nullopt;
  std::vector<std::uint64_t> s(latencies.begin(), latencies.end());
  latencies.clear();
  std::ranges::sort(s);
  const std::size_t n = s.size();
  api::Json e = event("ptt.stats");
  e["frames"] = frames;
  e["netMedianMs"] = s[n / 2];
  e["netP95Ms"] = s[(95 * n - 95) / 100];
  frames = 0;
  return e;
}

std::optional<api::Json> Ptt::floor_json(const FloorEvent& fe, bool mine) const {
  api::Json e = event("ptt.floor");
  if (const auto* t = std::get_if<FloorTaken>(&fe)) {
    e["state"] = "taken";
    e["holder"] = hex_lower(t->holder);
    e["mine"] = mine;
    e["prio"] = t->prio;
  } else if (std::holds_alternative<FloorFree>(fe)) {
    e["state"] = "free";
  } else if (const auto* p = std::get_if<FloorPreempted>(&fe)) {
    e["state"] = "preempted";
    e["holder"] = hex_lower(p->by);
  } else {
    e["state"] = "preempted";
    e["reason"] = "turn_limit";
  }
  return e;
}

Bytes Ptt::seal(PttKind kind, ByteView payload, std::uint64_t time, std::uint8_t prio) {
  ++seq;  // wraps modulo 2^32
  return channel.seal(PttMsg{Bytes(payload.begin(), payload.end()), floor.me, time, seq, kind, prio});
}

Ptt::Out Ptt::on_frontend(ByteView d, const SocketAddr& source, std::uint64_t now) {
  Out out;
  if (!is_loopback(source.unmapped()) || d.size() < kMinFrontend || d.size() > kMaxFrontend) return out;
  if (frontend && *frontend != source) return out;
  frontend = source;
  if (!floor.held || floor.holder != floor.me) {
    if (d.size() > kMinFrontend) ++dropped;
    return out;
  }
  const std::uint64_t n = sent++;
  if (n % kTxEvery == 0) {
    api::Json tx = event("ptt.tx");
    tx["sent"] = n + 1;
    tx["dropped"] = dropped;
    tx["members"] = members.size();
    out.tx = std::move(tx);
  }
  out.packet = seal(PttKind::Audio, d.subspan(8), read_be64(d), own_prio());
  if (auto fe = floor.tick(now)) out.floor = floor_json(*fe, false);
  return out;
}

Ptt::Out Ptt::on_packet(ByteView packet, const ByteArray<32>* peer, std::uint64_t now) {
  Out out;
  if (packet.size() < kMinPacket || packet[0] != 'W' || packet[1] != 'P') return out;
  if (!std::ranges::equal(packet.subspan(2, 8), channel.tag())) return out;
  std::optional<PttMsg> m = channel.open_at(packet, now, peer);
  if (!m || m->sender == floor.me) return out;
  if (std::ranges::find(members, m->sender) == members.end()) return out;
  const std::uint8_t cap = static_cast<std::uint8_t>(
      1 + (admin && *admin == m->sender ? 1 : 0) + (emergency ? 1 : 0));
  m->prio = std::min(m->prio, cap);
  const std::optional<FloorEvent> fe = floor.on_msg(*m, now);
  if (floor.held && floor.holder == m->sender && m->kind == PttKind::Audio) {
    ++frames;
    if (latencies.size() == kMaxLatencies) latencies.pop_front();
    latencies.push_back(now > m->time ? now - m->time : 0);
    if (frontend) {
      wire::Writer w;
      w.put(ByteView(m->sender).first(8)).put_u32(m->seq).put_u64(m->time).put(m->payload);
      out.to_frontend = std::move(w).finish();
    }
  }
  if (fe) out.floor = floor_json(*fe, false);
  if (m->kind == PttKind::Release) out.stats = stats_event();
  return out;
}

Ptt::Out Ptt::tick(std::uint64_t now) {
  Out out;
  const std::optional<FloorEvent> fe = floor.tick(now);
  if (!fe) return out;
  out.floor = floor_json(*fe, false);
  if (std::holds_alternative<FloorFree>(*fe)) out.stats = stats_event();
  return out;
}

Ptt::Press Ptt::press(std::uint64_t now) {
  Press p;
  p.prio = own_prio();
  const PressResult r = floor.press(p.prio, now);
  if (const auto* busy = std::get_if<PressBusy>(&r)) {
    p.holder = busy->holder;
    return p;
  }
  p.ok = true;
  p.holder = floor.me;
  p.out.packet = seal(PttKind::Claim, {}, now, p.prio);
  p.out.floor = floor_json(FloorTaken{p.prio, floor.me}, true);
  return p;
}

Ptt::Out Ptt::release(std::uint64_t now) {
  Out out;
  if (!floor.held || floor.holder != floor.me) return out;
  floor.held = false;
  out.packet = seal(PttKind::Release, {}, now, 0);
  out.floor = floor_json(FloorFree{}, false);
  return out;
}

api::Json Ptt::state() const {
  const bool held = floor.held;
  return api::Json{{"joined", true},
                   {"conv", hex_lower(conv)},
                   {"emergency", emergency},
                   {"holder", held ? api::Json(hex_lower(floor.holder)) : api::Json(nullptr)},
                   {"mine", held && floor.holder == floor.me},
                   {"prio", own_prio()},
                   {"admin", admin_is_me()}};
}

void Ptt::refresh(const PttGroup& group) {
  members = group.members;
  admin = group.admin;
  if (!std::ranges::equal(secret.view(), group.secret.view())) {
    channel = Channel(group.secret, as_bytes(name));
    secret = group.secret.clone();
  }
}

}  // namespace wxr::mesh
