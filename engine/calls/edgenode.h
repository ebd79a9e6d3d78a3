#pragma once
// One engine's place in the relay tree of one live broadcast: whom it joins, whom it
// admits and at which quality, whom it redirects, when its parent counts as lost and
// where it goes then; it carries the signed stage and the media keys down the tree.
// Sans-I/O: every call takes now (ms, the owner's monotonic clock) and appends what
// it wants done to a queue that the owner takes with drain. Node ids are 64
// lowercase hexadecimal digits, compared as bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "calls/edge.h"
#include "calls/edgewire.h"
#include "calls/stage.h"

namespace wxr::calls::edgenode {

inline constexpr std::size_t kMaxFrame = 65536;
inline constexpr std::size_t kMaxSmall = 4096;  // hellos and beats beyond this are not acted on
inline constexpr std::size_t kMaxUp = 24;
inline constexpr std::size_t kMaxSb = 6;
inline constexpr std::size_t kMaxEpochs = 6;
inline constexpr std::uint32_t kMaxAttempts = 13;
inline constexpr std::uint64_t kAttemptMs = 900;
inline constexpr std::uint64_t kWarmAttemptMs = 400;  // to the warm node during a failover
inline constexpr std::uint64_t kHelloWindowMs = 1000;
inline constexpr std::uint32_t kHellosPerWindow = 60;
inline constexpr std::uint32_t kHellosPerWindowCore = 400;
inline constexpr std::uint64_t kUpgradeMs = 4000;
inline constexpr std::uint64_t kSecondMs = 1000;
inline constexpr std::uint64_t kRetryMinMs = 200;
inline constexpr double kRetrySpanMs = 600;
inline constexpr std::uint32_t kRetrySeed = 0x9E37;
inline constexpr std::uint32_t kRedirectSeed = 0x51ED;
inline constexpr std::size_t kRedirectTake = 8;  // of a redirect's list, and of what remained
inline constexpr std::uint64_t kSilentDefaultMs = 500;

// Fixed at creation.
struct EdgeConfig {
  std::optional<double> upload_share;
  std::string me;
  std::string meeting;                  // link key label; the meeting id stages must name
  std::string host_id;                  // the last resort for a parent (may be empty)
  std::optional<std::string> identity;  // reported Invited when a stage's r lists it
  ByteArray<32> host_sig_pub{};         // root key of stage verification
  double upload_kbps = 0;
  std::uint64_t silent_ms = kSilentDefaultMs;
  bool metered = false;
  bool super_relay = false;
  bool low = false;   // ask for the low layer only
  bool core = false;  // never fails over on silence; 400 hellos/s; relays as standbys
};

struct EdgeEvent {
  struct Welcomed {
    std::string parent;
    std::size_t depth = 0;
    std::uint64_t bytes = 0;  // received from this search's candidates
    std::uint32_t hops = 0;   // hellos sent in this search
    bool low = false;
    friend bool operator==(const Welcomed&, const Welcomed&) = default;
  };
  struct Failover {
    std::string dead;
    friend bool operator==(const Failover&, const Failover&) = default;
  };
  struct Lost {
    friend bool operator==(const Lost&, const Lost&) = default;
  };
  struct Invited {
    friend bool operator==(const Invited&, const Invited&) = default;
  };
  std::variant<Welcomed, Failover, Lost, Invited> kind;
  friend bool operator==(const EdgeEvent&, const EdgeEvent&) = default;
};

struct PeerChild {
  std::string id;
  edge::Slot slot = edge::Slot::Full;
  bool lo = false;
  friend bool operator==(const PeerChild&, const PeerChild&) = default;
};

// One element of the output queue, in the order the node produced them.
struct EdgeOut {
  struct Send {
    std::string to;
    Bytes bytes;  // an encoded Msg
  };
  struct Connect {
    std::string peer;  // open a connection ahead of need
  };
  struct Peers {
    std::vector<PeerChild> children;  // by id
    std::optional<std::string> parent;
  };
  std::variant<Send, Connect, EdgeEvent, Peers> kind;

  template <typename Kind>
  [[nodiscard]] const Kind* as() const {
    return std::get_if<Kind>(&kind);
  }
};

struct Parent {
  std::string id;
  Secret<32> key;  // the link key
  bool low = false;
  bool audio = false;
};

// Not copyable (it holds its key pair and link keys). One operation at a time; the
// owner serialises calls and drains after each.
class EdgeNode {
 public:
  // An active node with no parent, children, card, keys or search. dh is taken over.
  EdgeNode(EdgeConfig config, edgewire::Dh dh);

  // Starts looking for a parent among list (in order). After leave only records it.
  void join(std::uint64_t now, std::vector<std::string> list);
  // Makes this node a source: relays become a core node's standbys and redirect
  // extras; a card whose body text changed replaces the held one when the body
  // parses (its signature is not checked here: the source is the one signing);
  // key ids the node lacks are added, held ones never change. Not guarded by leave.
  void set_source(edgewire::Card card, edgewire::Chain chain, edgewire::EpochKeys keys,
                  std::vector<std::string> relays);
  // One received edge message from peer from. Anything malformed, oversized or
  // unexpected is dropped without a reply.
  void on_frame(std::uint64_t now, std::string_view from, ByteView bytes);
  // Timers; the owner calls it every 250 ms.
  void tick(std::uint64_t now);
  // The connection to peer ended.
  void link_closed(std::uint64_t now, std::string_view peer);
  // The owner heard from peer id at time at (media keeps a parent alive without
  // control messages); nothing unless id is the parent and at is later than what
  // the node last heard from it.
  void heard_from_parent(std::string_view id, std::uint64_t at);
  // Byes to the parent and every child; the node then ignores input and timers.
  void leave();
  // The output queue, emptied; Peers is appended at its end when the sorted
  // children (id, slot, lo) or the parent changed since it was last put out.
  [[nodiscard]] std::vector<EdgeOut> drain();
  // 36 per key + the card's texts + the texts of up and sb + 64 per child.
  [[nodiscard]] std::size_t state_bytes() const;

  [[nodiscard]] const EdgeConfig& config() const { return config_; }
  [[nodiscard]] bool active() const { return active_; }
  [[nodiscard]] std::optional<std::string> parent_id() const;
  [[nodiscard]] bool parent_low() const { return parent_ && parent_->low; }
  [[nodiscard]] bool parent_audio() const { return parent_ && parent_->audio; }
  [[nodiscard]] const edge::Children& children() const { return capacity_.children; }
  [[nodiscard]] std::size_t child_count() const { return capacity_.children.size(); }
  [[nodiscard]] std::size_t depth() const { return depth_; }
  [[nodiscard]] std::uint64_t ctl_bytes() const { return ctl_bytes_; }
  [[nodiscard]] bool welcomed() const { return welcomed_; }
  // When the node was first welcomed (0 before).
  [[nodiscard]] std::uint64_t welcomed_at() const { return welcomed_at_; }
  [[nodiscard]] std::size_t epochs() const { return keys_.size(); }
  [[nodiscard]] const edgewire::EpochKeys& keys() const { return keys_; }
  [[nodiscard]] const std::optional<edgewire::Card>& card() const { return card_; }
  [[nodiscard]] const std::optional<stage::StageBody>& stage() const { return stage_; }
  [[nodiscard]] const std::vector<std::string>& up() const { return up_; }
  [[nodiscard]] const std::vector<std::string>& sb() const { return sb_; }
  [[nodiscard]] bool searching() const { return candidates_.has_value(); }
  // The candidates still to try while searching (the one in current excluded).
  [[nodiscard]] const std::optional<std::vector<std::string>>& candidates() const {
    return candidates_;
  }
  [[nodiscard]] const std::optional<std::string>& warm() const { return warm_; }
  [[nodiscard]] const std::optional<std::string>& current() const { return current_; }
  [[nodiscard]] std::optional<std::uint64_t> retry_at() const;
  [[nodiscard]] const ByteArray<32>& public_key() const { return dh_.public_key(); }

 private:
  void send(std::string_view to, const edgewire::Msg& msg);
  void send_children(const edgewire::Msg& msg);
  template <typename E>
  void event(E e) {
    out_.push_back({EdgeEvent{std::move(e)}});
  }

  void start_search(std::uint64_t now, std::vector<std::string> list, bool failing_over);
  void try_next(std::uint64_t now);
  void search_failed(std::uint64_t now);

  void admit(std::uint64_t now, std::string_view from, const edgewire::Msg::Hello& hello);
  bool hello_allowed(std::uint64_t now);
  void redirect(std::uint64_t now, std::string_view to);
  [[nodiscard]] std::vector<std::string> child_standbys() const;

  void from_candidate(std::uint64_t now, std::string_view from, const edgewire::Msg& msg);
  void attach(std::uint64_t now, std::string_view from, const edgewire::Msg::Welcome& w);
  void redirected(std::uint64_t now, std::string_view from, const edgewire::Msg::Redirect& r);
  void from_parent(std::uint64_t now, const edgewire::Msg& msg);

  void set_up(std::vector<std::string> up, const std::vector<std::string>& sb);
  void card_rule(const edgewire::Card& card, const std::optional<edgewire::Chain>& chain);
  void keys_from_above(const Secret<32>& link, std::string_view sealed);
  // Adds the epochs and key ids that are missing; true when anything added
  // survives pruning to the newest kMaxEpochs.
  bool merge_keys(edgewire::EpochKeys incoming);
  void pass_keys_down();
  void parent_lost(std::uint64_t now);
  void beat();
  void remove_child(std::string_view id);

  EdgeConfig config_;
  edgewire::Dh dh_;
  std::string own_public_b64_;
  edge::EdgeCapacity capacity_;
  std::map<std::string, Secret<32>, std::less<>> links_;
  std::optional<Parent> parent_;
  std::vector<std::string> up_;
  std::vector<std::string> sb_;
  std::vector<std::string> relays_;
  std::optional<std::string> warm_;
  std::optional<edgewire::Card> card_;
  std::optional<edgewire::Chain> chain_;
  std::optional<stage::StageBody> stage_;
  edgewire::EpochKeys keys_;
  std::optional<std::vector<std::string>> candidates_;
  std::optional<std::string> current_;
  std::uint64_t deadline_ = 0;
  std::uint32_t attempts_ = 0;
  std::uint64_t cand_bytes_ = 0;
  bool failing_over_ = false;
  std::uint64_t retry_at_ = 0;
  std::optional<std::vector<std::string>> retry_;
  edge::Backoff backoff_;
  std::uint64_t parent_heard_ = 0;
  std::uint64_t last_upgrade_ = 0;
  std::uint64_t last_second_ = 0;
  std::uint64_t hello_window_ = 0;
  std::uint32_t hello_count_ = 0;
  std::size_t depth_ = 0;
  std::uint64_t ctl_bytes_ = 0;
  bool welcomed_ = false;
  std::uint64_t welcomed_at_ = 0;
  bool invited_ = false;
  std::vector<PeerChild> reported_children_;
  std::optional<std::string> reported_parent_;
  bool active_ = true;
  std::vector<EdgeOut> out_;
};

}  // namespace wxr::calls::edgenode
