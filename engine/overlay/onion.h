#pragma once

// Onion routing state of one engine: keys, advertisements held from contacts, route choice,
// sending over routes, replies over reply blocks, cover cells and reassembly of what arrives.
// Sans-I/O: every operation hands back (next node id, cell) to send or a received event.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "overlay/onion_ad.h"
#include "overlay/onion_cover.h"
#include "overlay/onion_mix.h"
#include "overlay/onion_rng.h"
#include "overlay/onion_sphinx.h"
#include "overlay/onion_surb.h"

namespace wxr::onion {

using ContactKey = ByteArray<32>;
using MessageId = ByteArray<8>;

enum class Mode : std::uint8_t { Off = 0, Seimbang = 1, Maksimal = 2 };

// Exactly "off", "seimbang" or "maksimal".
[[nodiscard]] std::optional<Mode> parse_mode(std::string_view text);
[[nodiscard]] std::string_view mode_text(Mode mode);
[[nodiscard]] std::uint8_t cover_level(Mode mode);

[[nodiscard]] NodeId node_id_of(const ByteArray<32>& identity_key);

inline constexpr std::size_t kFragmentData = 403;
inline constexpr std::size_t kFragmentHeader = 10;
inline constexpr std::size_t kMaxFragments = 64;
inline constexpr std::size_t kMaxMessage = kFragmentData * kMaxFragments;  // 25,792
inline constexpr std::size_t kMaxReply = 878;
inline constexpr std::size_t kMaxReplyIds = 4096;
inline constexpr std::size_t kMaxReassemblies = 256;
inline constexpr std::size_t kMaxReassembliesPerSender = 16;
inline constexpr std::size_t kMaxCompleted = 8192;
inline constexpr std::size_t kMaxHeldSurbs = 64;  // reply blocks kept per contact
// Tags a flood must push through the mix, one valid cell each (629 MB of cells),
// before the oldest live tag goes: 8 MiB in memory and in the store.
inline constexpr std::uint64_t kReplayCapacity = 524'288;
inline constexpr std::uint32_t kDelayCapMs = 5000;

struct Received {
  struct Message {
    ByteArray<32> sender{};  // onion public key
    Bytes message;
    std::optional<Surb> surb;
  };
  struct Reply {
    ContactKey contact{};
    Bytes reply;
  };
  std::variant<Message, Reply> value;
};

using Route = std::vector<std::pair<NodeId, ByteArray<32>>>;
using OutCell = std::pair<NodeId, Bytes>;

class Onion {
 public:
  // rng: randomness for sealing, ids and cover; the operating system's when none is given.
  Onion(const Secret<32>& identity_seed, const ByteArray<32>& identity_key, Mode mode,
        double now_s, std::unique_ptr<Rng> rng = nullptr);

  void set_mode(Mode mode, double now_s);
  [[nodiscard]] Mode mode() const { return mode_; }

  // Power and relay settings from the client engine.
  void set_relay_enabled(bool on) { relay_enabled_ = on; }
  [[nodiscard]] bool relay_enabled() const { return relay_enabled_; }
  void set_power(bool charging, bool unmetered, bool saver) {
    charging_ = charging;
    unmetered_ = unmetered;
    saver_ = saver;
  }
  [[nodiscard]] bool full_power() const { return charging_ && unmetered_ && !saver_; }

  // Stores a contact's advertisement after checking it; false (and nothing kept) when refused.
  bool accept_ad(const ContactKey& contact, ByteView bytes);
  void forget_ad(const ContactKey& contact) {
    if (ads_.erase(contact) != 0) ++ads_version_;
  }
  [[nodiscard]] const Ad* ad_of(const ContactKey& contact) const;

  [[nodiscard]] std::size_t ad_count() const { return ads_.size(); }
  // Changes whenever an Ad is stored or forgotten.
  [[nodiscard]] std::uint64_t ads_version() const { return ads_version_; }

  // Keeps a reply block that came from a contact (at most max_reply_blocks, oldest dropped).
  void add_reply_block(const ContactKey& contact, Surb surb);
  // The cap on reply blocks kept per contact (kMaxHeldSurbs until set; at least 1).
  // Lowering it trims the lists at their next addition.
  void set_max_reply_blocks(std::size_t cap) { max_surbs_ = std::max<std::size_t>(cap, 1); }
  [[nodiscard]] std::size_t max_reply_blocks() const { return max_surbs_; }
  [[nodiscard]] std::size_t reply_blocks_from(const ContactKey& contact) const;

  // Present set: only messages from these onion keys are taken.
  void set_allowed_senders(std::optional<std::set<ByteArray<32>>> senders) {
    allowed_ = std::move(senders);
  }

  [[nodiscard]] Ad my_ad(const std::vector<ContactKey>& online) const;
  [[nodiscard]] std::vector<Route> routes(const std::vector<ContactKey>& online,
                                          const ContactKey& dest, std::size_t wanted,
                                          Rng& rng) const;
  [[nodiscard]] std::optional<std::vector<OutCell>> build(const std::vector<ContactKey>& online,
                                                          const ContactKey& dest,
                                                          ByteView message);
  [[nodiscard]] std::optional<OutCell> reply(const ContactKey& contact, ByteView reply);
  [[nodiscard]] std::vector<OutCell> cover(const std::vector<ContactKey>& online,
                                           const std::vector<CellKind>& kinds);
  [[nodiscard]] std::optional<Received> receive(ByteView cell, std::uint64_t now_ms);
  // The cover scheduler's poll at now_s with the current power state: the cell kinds
  // of a tick when one is due, else nothing.
  [[nodiscard]] std::optional<CoverTick> poll_cover(double now_s);
  // Counts one real message and runs the scheduler's step for it at now_s.
  CoverTick count_real(double now_s);
  [[nodiscard]] std::uint32_t hop_delay(Rng& rng) const;

  [[nodiscard]] MixNode& mix() { return mix_; }
  [[nodiscard]] const MixNode& mix() const { return mix_; }
  [[nodiscard]] cover::CoverScheduler& scheduler() { return scheduler_; }
  [[nodiscard]] const cover::CoverScheduler& scheduler() const { return scheduler_; }
  [[nodiscard]] const NodeId& node_id() const { return node_id_; }
  [[nodiscard]] const ByteArray<32>& onion_key() const { return onion_public_; }
  [[nodiscard]] std::size_t last_route_len() const { return last_route_len_; }
  [[nodiscard]] std::uint64_t cells_sent() const { return cells_sent_; }
  [[nodiscard]] std::uint64_t cover_cells() const { return cover_cells_; }
  [[nodiscard]] std::uint64_t cells_relayed() const { return cells_relayed_; }
  [[nodiscard]] std::size_t reassemblies() const { return reasm_.size(); }
  [[nodiscard]] std::size_t reply_ids() const { return reply_ids_.size(); }

 private:
  using ReasmKey = std::pair<ByteArray<32>, MessageId>;
  struct Reasm {
    std::uint8_t count = 0;
    std::map<std::uint8_t, Bytes> fragments;
    std::optional<Surb> surb;
  };

  [[nodiscard]] std::uint32_t power_word() const;
  [[nodiscard]] std::optional<Received> take_fragment(const ByteArray<32>& sender,
                                                      ByteView plain, std::optional<Surb> surb);
  void drop_reassembly(const ReasmKey& key);

  std::unique_ptr<Rng> rng_;
  Secret<32> onion_secret_;
  ByteArray<32> onion_public_{};
  NodeId node_id_{};
  MixNode mix_;
  cover::CoverScheduler scheduler_;
  Mode mode_;
  std::deque<ReplyId> reply_ids_;
  std::map<ReplyId, ContactKey> reply_owners_;
  std::deque<ReasmKey> reasm_keys_;
  std::map<ReasmKey, Reasm> reasm_;
  std::deque<ReasmKey> completed_keys_;
  std::set<ReasmKey> completed_;
  std::map<ContactKey, Ad> ads_;
  std::map<ContactKey, std::deque<Surb>> held_surbs_;
  std::optional<std::set<ByteArray<32>>> allowed_;
  std::size_t last_route_len_ = 0;
  std::uint64_t cells_sent_ = 0;
  std::uint64_t cover_cells_ = 0;
  std::uint64_t cells_relayed_ = 0;
  std::size_t max_surbs_ = kMaxHeldSurbs;
  std::uint64_t ads_version_ = 0;
  bool relay_enabled_ = true;
  bool charging_ = false;
  bool unmetered_ = false;
  bool saver_ = false;
};

}  // namespace wxr::onion
