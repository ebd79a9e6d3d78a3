#pragma once
// Channels kept in the store. One state record per channel and one record per held
// post, so a new post costs one post write and one small state write:
//   "chan/<32 hex id>"                 state: "WXCH", 1, vbytes invite, vbytes admin
//                                      list, read 1, limits 8+8+4, counters
//                                      8+4+8+8+8, floor 8, seen floor 8, evicted 1,
//                                      random state 8, next seq 8, varint count and
//                                      neighbour keys of 32
//   "chanpost/<32 hex id>/<16 hex seq>" Post::encode of the held post with that
//                                      arrival number
// The state holds the read key; it relies on the sealed store like every record.
#include <optional>
#include <string>
#include <vector>

#include "base/wire.h"
#include "messaging/channel.h"
#include "store/store.h"

namespace wxr::channel {

inline constexpr std::string_view kStatePrefix = "chan/";
inline constexpr std::string_view kPostPrefix = "chanpost/";

[[nodiscard]] std::string state_key(const ChannelId& id);
// "chanpost/<hex id>/" alone when seq is none (the prefix of the channel's posts).
[[nodiscard]] std::string post_key(const ChannelId& id, std::optional<std::uint64_t> seq);

struct StateRecord {
  ChannelInvite invite;
  AdminList admins;
  Channel::Saved saved;
};
[[nodiscard]] Bytes encode_state(const Channel& c);
// Malformed: wrong magic or version, a flag other than 0 or 1, an invite or admin
// list that does not decode. Invalid: over 256 neighbours or an oversized part.
// Truncated: cut short.
[[nodiscard]] wire::Result<StateRecord> decode_state(ByteView in);

// Writes the posts the store lacks, then the state, then removes the records of
// evicted posts, so a crash in between loses nothing held. The first failed write
// ends it; a repeat picks up where it stopped.
StoreStatus save(Store& store, const Channel& c);
// The channel as last saved, or nothing when its state record is absent or does not
// decode. Post records that do not decode or name another channel are skipped.
[[nodiscard]] std::optional<Channel> load(const Store& store, const ChannelId& id);
// Every channel whose state record decodes, in ascending id order.
[[nodiscard]] std::vector<Channel> load_all(const Store& store);

}  // namespace wxr::channel
