#pragma once
// Rendezvous slots: the shared places where two devices that want to meet (an
// inviter and its acceptor, two contacts, two devices of one account) publish
// sealed self-descriptions and look for each other's, in the own DHT and, when
// that is not enough, as BEP 44 items in the Mainline DHT. The value types and
// tables the client keeps for them, and the Mainline bootstrap table.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::client {

struct MlSlot {
  static constexpr std::uint64_t kNever = UINT64_MAX;

  ByteArray<32> own_key{};   // signs what this device publishes
  ByteArray<32> peer_key{};  // signs what the other side publishes
  Secret<32> seal_key;
  ByteArray<32> relay_token{};
  Secret<32> psk;
  ByteArray<16> psk_id{};
  std::uint64_t deadline = kNever;  // µs
  std::uint64_t base_interval = 0;  // µs
  std::uint64_t next_lookup = 0;    // µs
  std::uint64_t next_publish = 0;   // µs
  std::uint64_t next_seq = 0;       // own-DHT record
  std::uint64_t peer_time = 0;      // unix seconds of the newest payload taken; 0 none
  std::uint64_t created = 0;        // µs
  std::uint64_t ml_seq = 0;         // the last Mainline item sequence; 0 none yet
  std::optional<ByteArray<32>> expected_peer;
  std::optional<ByteArray<32>> contact;
  std::uint8_t side = 0;  // 1: this side dials

  [[nodiscard]] MlSlot clone() const;
};

// What the slots need besides the slots themselves; nothing here is persisted.
struct MlTables {
  // At most this many own-DHT slot lookups, and as many Mainline gets, wait for
  // their end; a step or pass starts at most kLookupsPerStep of each, the other due
  // slots wait for later ones (so that 1,000 contact slots are all looked up
  // within a 120 s interval even at the 15 s tick). One not ended after
  // kLookupLife is forgotten.
  static constexpr std::size_t kMaxPending = 256;
  static constexpr std::size_t kLookupsPerStep = 128;
  // A step publishes at most this many slot records, the others wait for later ones.
  static constexpr std::size_t kPublishesPerStep = 128;
  static constexpr std::uint64_t kLookupLife = 60'000'000;  // µs

  struct Lookup {
    ByteArray<32> peer_key{};
    std::uint64_t started = 0;  // µs
  };
  struct Op {
    ByteArray<32> relay_token{};
    std::uint64_t started = 0;  // µs
  };

  std::vector<MlSlot> slots;
  std::map<ByteArray<32>, Secret<32>> own_seeds;        // own slot key → seed
  std::map<std::uint64_t, Lookup> lookups;              // own-DHT lookup → peer slot
  std::map<ByteArray<32>, std::uint64_t> needed_since;  // relay token → µs
  std::map<ByteArray<32>, std::uint64_t> next_put;      // relay token → µs
  std::map<std::uint64_t, Op> ops;                      // Mainline get → slot
  std::map<ByteArray<32>, ByteArray<32>> chain_tokens;  // relay token → chain token
  std::vector<std::pair<ByteArray<32>, std::uint64_t>> relay_dial_retries;  // (token, due µs)
};

// The slot record name of the 6-hour epoch now (µs) falls in: BLAKE3 derive_key
// "wxr/v3/slot-epoch" over the u64 big-endian epoch number.
[[nodiscard]] ByteArray<32> slot_epoch(std::uint64_t now);

}  // namespace wxr::client

namespace wxr::mainline_fallback {

// The five public nodes the Mainline client bootstraps from, in table order.
[[nodiscard]] std::vector<SocketAddr> bootstrap_addrs();
// The table each newly opened client starts with: bootstrap_addrs() until a test
// program or driver replaces it (with an empty or loopback list), so that no test
// reaches the public network.
[[nodiscard]] std::vector<SocketAddr> default_table();
void set_default_table(std::vector<SocketAddr> table);

}  // namespace wxr::mainline_fallback
