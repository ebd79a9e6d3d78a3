#include "overlay/punch.h"

#include <algorithm>

#include "keys/crypto.h"
#include "base/wire.h"
#include "overlay/node_wire.h"

namespace wxr {

namespace punch {

Id punch_id(const ByteArray<32>& secret) {
  Id id{};
  crypto::hkdf_into("wxr/v1/punch", secret, {}, id);
  return id;
}

Bytes punch_datagram(const Id& id, std::uint8_t flag) {
  wire::Writer w = wire::prefix(node::kind::kPunch);
  w.put(id).put_u8(flag);
  return std::move(w).finish();
}

std::uint16_t spray_port(std::uint16_t r) {
  return r < 64'511 ? static_cast<std::uint16_t>(r + 1'024)
                    : static_cast<std::uint16_t>(r + 2'049 - 65'536);
}

}  // namespace punch

PunchService::PunchService(RandomSource random) : random_(std::move(random)) {
  if (!random_) random_ = [](std::span<std::uint8_t> out) { crypto::fill_random(out); };
}

void PunchService::handle(Node& node, std::uint64_t now, const SocketAddr& from,
                          ByteView datagram) {
  (void)now;
  if (datagram.size() < punch::kLen || datagram[1] != node::kind::kPunch) return;
  punch::Id id{};
  std::copy_n(datagram.begin() + 2, id.size(), id.begin());
  const auto it = plans_.find(id);
  if (it == plans_.end()) return;
  if (datagram[18] == punch::kProbe) {
    node.send_on_path(Path::direct(from), punch::punch_datagram(id, punch::kAnswer));
  }
  Punch& p = it->second;
  if (p.done) return;
  p.done = true;
  node.emit(NodeEvent{NodeEvent::PunchSucceeded{from, p.secret}});
}

void PunchService::make_room() {
  if (plans_.size() < punch::kMaxPlans) return;
  // Finished plans only answer late probes; the oldest gives way first.
  auto victim = plans_.end();
  for (auto it = plans_.begin(); it != plans_.end(); ++it) {
    if (it->second.done &&
        (victim == plans_.end() || it->second.started < victim->second.started)) {
      victim = it;
    }
  }
  if (victim == plans_.end()) {
    victim = std::min_element(plans_.begin(), plans_.end(), [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    });
  }
  plans_.erase(victim);
}

void PunchService::start_punch_plan(Node& node, std::uint64_t now, const ByteArray<32>& secret,
                                    std::vector<SocketAddr> candidates, const NatDescription& nat) {
  const punch::Id id = punch::punch_id(secret);
  if (!plans_.contains(id)) make_room();
  if (candidates.size() > punch::kMaxCandidates) candidates.resize(punch::kMaxCandidates);
  const std::uint64_t w = node.config().punch_window;
  const std::uint64_t long_w = std::max(w, punch::kLongWindow);
  Punch p;
  p.candidates = std::move(candidates);
  p.secret = secret;
  p.end = now + (nat.peer_ip || nat.aux_sockets > 0 ? long_w : w);
  p.spray_budget = nat.spray_budget;
  p.aux_sockets = nat.aux_sockets;
  p.peer_ip = nat.peer_ip;
  p.started = now;
  plans_.insert_or_assign(id, std::move(p));
  step_punches(node, now);
}

void PunchService::step_punches(Node& node, std::uint64_t now) {
  std::vector<ByteArray<32>> failed;
  for (auto& [id, p] : plans_) {
    if (p.done) continue;
    if (now >= p.end) {
      p.done = true;
      failed.push_back(p.secret);
    } else if (now >= p.next_step) {
      step(node, now, id, p);
    }
  }
  for (const auto& s : failed) node.emit(NodeEvent{NodeEvent::PunchFailed{s}});
}

void PunchService::step(Node& node, std::uint64_t now, const punch::Id& id, Punch& p) {
  const Bytes probe = punch::punch_datagram(id, punch::kProbe);
  for (const SocketAddr& c : p.candidates) node.send_on_path(Path::direct(c), probe);
  if (p.peer_ip) {
    const std::uint32_t n = std::min(p.spray_budget, punch::kSprayPerStep);
    p.spray_budget -= n;
    for (std::uint32_t i = 0; i < n; ++i) {
      ByteArray<2> r{};
      random_(r);
      SocketAddr to = *p.peer_ip;
      to.port = punch::spray_port(static_cast<std::uint16_t>((r[0] << 8) | r[1]));
      node.send_on_path(Path::direct(to), probe);
    }
  }
  if (p.aux_sockets > 0 && p.steps % punch::kAuxEvery == 0) {
    const std::size_t targets = std::min<std::size_t>(p.candidates.size(), 2);
    for (std::uint16_t s = 0; s < p.aux_sockets; ++s) {
      for (std::size_t c = 0; c < targets; ++c) queue_aux(s, p.candidates[c], probe);
    }
  }
  ++p.steps;
  p.next_step = now + node.config().punch_interval;
}

void PunchService::queue_aux(std::uint16_t socket, const SocketAddr& to, const Bytes& data) {
  if (auxq_.size() >= punch::kMaxAuxq) return;
  auxq_.push_back(AuxDatagram{socket, to, data});
}

std::optional<std::uint64_t> PunchService::next_timeout() const {
  std::optional<std::uint64_t> t;
  for (const auto& [id, p] : plans_) {
    if (p.done) continue;
    const std::uint64_t due = std::min(p.next_step, p.end);
    if (!t || due < *t) t = due;
  }
  return t;
}

std::uint16_t PunchService::aux_wanted() const {
  std::uint16_t most = 0;
  for (const auto& [id, p] : plans_) {
    if (!p.done) most = std::max(most, p.aux_sockets);
  }
  return most;
}

std::optional<AuxDatagram> PunchService::poll_aux() {
  if (auxq_.empty()) return std::nullopt;
  AuxDatagram d = std::move(auxq_.front());
  auxq_.pop_front();
  return d;
}

const Punch* PunchService::plan(const punch::Id& id) const {
  const auto it = plans_.find(id);
  return it == plans_.end() ? nullptr : &it->second;
}

}  // namespace wxr
