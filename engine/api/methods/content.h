#pragma once
// The methods over conversation content: full-text search, poll counts, typing and
// recording indicators, view-once messages, GIF facts, the live locations shared in
// a conversation, the pace of the own live location, and the notification level of
// a message.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/features_common.h"
#include "messaging/log.h"
#include "messaging/rich.h"

namespace wxr::api {
class Engine;
}

namespace wxr::api::features {

inline constexpr std::size_t kGifReadMax = 64u << 20;
inline constexpr std::uint32_t kGifAutoplayFrames = 1000;
inline constexpr std::uint64_t kGifAutoplayPixels = 16'777'216;
inline constexpr std::uint64_t kIntervalMaxS = 600;

// The live tracks of a conversation's entries (log order) at now_ms, keyed by
// track id; stopped and ended ones included.
[[nodiscard]] std::map<std::string, rich::LiveTrack> live_tracks(std::span<const Entry> entries,
                                                                 std::uint64_t now_ms);

// "location.interval": seconds between own live-location reports; 120 when
// params is not an object.
[[nodiscard]] std::uint64_t location_interval(const Json& params);

// "gif.info" over the first bytes of a file.
[[nodiscard]] Json gif_facts(ByteView bytes);

// The handlers of the method table (api/method_table.cpp).
// "search": {"q", "conv"?, "limit"?} → [{"conv", "id", "ts"}], newest first.
[[nodiscard]] Answer search_method(Engine& e, const Json& params);
// "poll.tally": {"conv", "poll"} → {"counts", "voters", "total", "closed"}, or
// "NO_POLL: unknown or invalid poll".
[[nodiscard]] Answer poll_tally_method(Engine& e, const Json& params);
// "viewonce.consume" fails "NOT_VIEW_ONCE" unless the conversation holds the
// message with "vo": 1; it forgets the message, drops the search index and deletes
// the file at "path" when given ("fileDeleted" tells whether that worked).
[[nodiscard]] Answer typing(Engine& e, const Json& p);
[[nodiscard]] Answer viewonce_state(Engine& e, const Json& p);
[[nodiscard]] Answer viewonce_consume(Engine& e, const Json& p);
[[nodiscard]] Answer gif_info(Engine& e, const Json& p);
[[nodiscard]] Answer location_live(Engine& e, const Json& p);
[[nodiscard]] Answer location_interval_method(Engine& e, const Json& p);
[[nodiscard]] Answer notify_classify(Engine& e, const Json& p);

}  // namespace wxr::api::features
