#pragma once
// The engine's conversation methods (sending, reading and paging messages, unread
// counts), the parameter readers the contact and device methods share with them,
// and the pure pieces that the tests read directly. Each method reads its
// parameters on the calling thread and does its client work in one job on the
// network task.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "api/features_common.h"
#include "api/method_table.h"
#include "base/bytes.h"
#include "client/client.h"
#include "client/state.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

class Engine;

namespace conv {

// The word of a delivery state (0 queued, 1 sent, 2 delivered, 3 read, 9 failed)
// as "send" answers it and as a message entry shows it; every other state, the
// unknown 255 among them, is "queued" in the first and "unknown" in the second.
[[nodiscard]] std::string_view send_word(std::uint8_t state);
[[nodiscard]] std::string_view entry_word(std::uint8_t state);

// The page size of "messages": 200 unless "limit" is a non-negative integer n,
// then 1 for 0 and at most 1,000.
[[nodiscard]] std::size_t page_size(const Json& params);

// The message entry views of one page of the conversation, oldest first: the work
// "messages" does on the network task.
[[nodiscard]] Json messages_page(const Client& c, const ConvId& conv,
                                 const std::optional<EntryKey>& before, std::size_t limit);

// The member key decoded from hexadecimal: required (features::hex_param), or
// optional, where a member that is no string is absent.
using features::hex_param;
template <std::size_t N>
[[nodiscard]] std::expected<std::optional<ByteArray<N>>, EngineError> opt_hex_param(
    const Json& params, std::string_view key) {
  auto text = str_param(params, key);
  if (!text) return std::nullopt;
  auto v = unhex<N>(*text);
  if (!v) return std::unexpected(v.error());
  return *v;
}

using Answer = std::expected<Json, EngineError>;

// The handlers of the method table (api/method_table.cpp).
// Messages of a conversation.
[[nodiscard]] Answer send(Engine& e, const Json& p);
[[nodiscard]] Answer read(Engine& e, const Json& p);
[[nodiscard]] Answer messages(Engine& e, const Json& p);
[[nodiscard]] Answer unread(Engine& e, const Json& p);
[[nodiscard]] Answer forget(Engine& e, const Json& p);
[[nodiscard]] Answer active_since(Engine& e, const Json& p);

// The bytes "identity.sign" signs and "identity.verify" checks for a text: the
// 18-byte domain "wexmor/v1/app-sig|" followed by the text.
[[nodiscard]] Bytes app_sig_message(std::string_view text);

}  // namespace conv
}  // namespace wxr::api
