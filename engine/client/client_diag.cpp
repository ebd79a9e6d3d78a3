// The diagnostics line the periodic tick reports.
#include <algorithm>
#include <sstream>

#include "client/client.h"

namespace wxr {

namespace {

// Appends " label=value" (no space before the first).
class Line {
 public:
  // Returns the line itself so that calls chain, and fields appear in the order of the calls.
  template <class V>
  Line& add(std::string_view label, const V& value) {
    // The write position is still 0 before the first field, which is how that field goes without a
    // leading space.
    if (out_.tellp() > 0) out_ << ' ';
    out_ << label << '=';
    // Without this branch a bool would print as 1 or 0, since the stream's boolalpha flag is not
    // set.
    if constexpr (std::is_same_v<V, bool>) {
      out_ << (value ? "true" : "false");
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
      out_ << static_cast<std::int64_t>(value);
    } else {
      // An 8-bit integer would print as a character here, so the cast in diag_line keeps the power
      // tier a number whatever its width.
      out_ << value;
    }
    return *this;
  }
  [[nodiscard]] std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

// Takes a snapshot of counters and table sizes and changes nothing. Counts that need a walk over a
// table are worked out first, then all fields are chained in a fixed order.
std::string Client::diag_line(std::uint64_t now) const {
  const auto& boot = config_.bootstrap;
  // The high limit turns a nearest-nodes query into a listing of the known nodes; the target only
  // matters if more than 4096 are known.
  const std::vector<dht::NodeEntry> known = dht().closest(dht::NodeId{}, 4096);
  // Counts configured addresses that the DHT knows, not nodes: with three seeds and two of them
  // known the field reads 2/3.
  const auto seeds_found = std::count_if(boot.begin(), boot.end(), [&](const SocketAddr& a) {
    return std::any_of(known.begin(), known.end(),
                       [&](const dht::NodeEntry& n) { return n.addr == a; });
  });
  std::uint64_t relayed = 0;
  for (const auto& [peer, conn] : t_.connection_index) {
    const std::optional<Path> p = node_.conn_path(conn);
    if (t_.contacts.contains(peer) && p && std::holds_alternative<Path::Relayed>(p->v)) ++relayed;
  }
  std::uint64_t contact_slots = 0;
  std::uint64_t online = 0;
  std::uint64_t consent = 0;
  // Slots without a contact are skipped. Online here means any indexed connection, so unlike
  // online_ids it includes blocked and quarantined peers.
  for (const client::MlSlot& s : t_.ml.slots) {
    if (!s.contact) continue;
    ++contact_slots;
    if (t_.connection_index.contains(*s.contact)) ++online;
    if (has_consent(*s.contact, false)) ++consent;
  }
  const udp::IoCounters& io = net_.io;
  // Shown in thousands of bytes and in minutes, both rounded down: 2,999 bytes print as 2 and 119
  // seconds of activity as 1.
  const RelayBudget& budget = relay_->budget();
  const RelayCounters& rc = relay_->counters();
  // Whole seconds until the next probe, 0 once it is due: with 90,500,000 planned and a now of
  // 60,000,000 it reads 30.
  const std::string stun_next =
      !stun_allowed() ? "off"
                      : std::to_string(next_stun_ > now ? (next_stun_ - now) / 1'000'000 : 0);
  // These are 0 both without a Mainline node and with an idle one; the ml field tells the two
  // apart.
  const std::uint64_t ml_nodes = mainline_ ? mainline_->table().size() : 0;
  const std::uint64_t ml_sent = mainline_ ? mainline_->sent() : 0;
  const std::uint64_t ml_recv = mainline_ ? mainline_->received() : 0;
  Line l;
  l.add("dht", dht().table().size())
      .add("anchors", dht().relays(now).size())
      .add("seeds", std::to_string(seeds_found) + "/" + std::to_string(boot.size()))
      .add("seedAvoid", !seed_avoid_.empty())
      .add("relay", relays().pool_relay().has_value())
      .add("relayed", relayed)
      .add("nat", nat_type())
      .add("reach", reachability())
      .add("contacts", contact_slots)
      .add("online", online)
      .add("pub", counters_.ml_pub)
      .add("found", counters_.found)
      .add("stale", counters_.stale)
      .add("moved", now < moved_until_)
      .add("protect", config_.ip_protect)
      .add("consent", consent)
      .add("stunObs", t_.stun_observations.size())
      .add("stunNext", stun_next)
      .add("ml", mainline_ != nullptr)
      .add("mlNodes", ml_nodes)
      .add("mlJoins", counters_.ml_joins)
      .add("mlSent", ml_sent)
      .add("mlRecv", ml_recv)
      .add("mlDrop", counters_.ml_drop)
      .add("ioSent", io.io_sent)
      .add("ioErr", io.io_err)
      .add("errno", io.last_errno)
      .add("ioRecv", counters_.io_recv)
      .add("mlBoot", counters_.ml_boot)
      .add("binds", io.binds)
      .add("bindFail", io.bind_fail)
      .add("rescues", io.rescues)
      .add("netChg", counters_.net_changes)
      .add("lastAddr", t_.last_direct.size())
      .add("burst", now < startup_until_)
      .add("quiet", static_cast<unsigned>(power_tier()))
      .add("rlyServe", config_.help_others && node_.help_now())
      .add("rlySess", relay_->relay_sessions(now))
      .add("rlyKB", budget.bytes / 1000)
      .add("rlyMin", budget.active / 60'000'000)
      .add("rlyDrop", rc.refused_budget + rc.refused_admission);
  return l.str();
}

}  // namespace wxr
