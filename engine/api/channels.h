#pragma once
// The channels this account holds, kept by the engine itself (the client engine
// holds none), and their store records. A channel record lives under
// "meta/chan.<channel id>" as compact JSON {"admins", "inv", "nb", "read"}; each
// accepted post under "meta/chanpost.<channel id>.<post id>" as the hexadecimal of
// its encoding. Held posts, seen ids and relay counters are never written: they are
// rebuilt from the post records when the map is first loaded.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "messaging/channel.h"
#include "params/params.h"

namespace wxr::api {

// The relay limits of every channel the engine makes or joins: fan-out 4, 32 MiB of
// relayed posts a day, 120 relayed posts an hour.
inline constexpr channel::RelayLimits kChannelLimits{4, 33554432, 120};

inline constexpr std::string_view kChannelPrefix = "chan.";
inline constexpr std::string_view kPostPrefix = "chanpost.";

using ChannelMap = std::map<channel::ChannelId, channel::Channel>;

// The engine's channel state. Lock order: loaded_m before m; the network task
// takes neither.
struct ChannelState {
  std::mutex loaded_m;
  bool loaded = false;  // set by the first load, never cleared
  std::mutex m;
  ChannelMap map;  // only ever grows
  // Jobs that read the channel records from the store (tests check it stays 1).
  std::atomic<std::uint64_t> store_reads{0};
};

// One stored record as the load job reads it: the key without "meta/", the value.
using StoredRecord = std::pair<std::string, Bytes>;

// "chan.<32 digits>" and "chanpost.<32 digits>.<32 digits>".
[[nodiscard]] std::string channel_record_key(const channel::ChannelId& id);
[[nodiscard]] std::string post_record_key(const channel::Post& post);
// The compact JSON text of a channel record, and the hexadecimal text of a post
// record.
[[nodiscard]] std::string channel_record_value(const channel::Channel& ch);
[[nodiscard]] std::string post_record_value(const channel::Post& post);

// Fills map from stored records. Keys beginning "chanpost." are posts, every other
// key a channel record. A record that is not a JSON object, lacks a hexadecimal
// "inv", or whose invite does not decode is skipped; a bad "admins" gives the empty
// admin list, "read" is false only for false, "nb" keeps its strings of 64 digits
// (the first 256). A channel is keyed by its invite's id; a later record replaces an
// earlier one. Posts that decode are then taken in oldest "ts" first (stable) as own
// posts at now, so the newest 500 a channel are held and no relay budget is spent;
// posts of channels not loaded, and those the admin list held does not allow, are
// dropped. Neighbour lists are set last, so the replay sends nothing anywhere.
void load_records(ChannelMap& map, const std::vector<StoredRecord>& records, std::uint64_t now);

}  // namespace wxr::api
