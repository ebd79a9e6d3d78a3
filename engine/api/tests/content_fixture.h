#pragma once
// Message entries with rich bodies for the group and feature method tests, and the
// way to put them into an engine's client as if they had arrived.
#include <cstdint>
#include <string>

#include "api/engine.h"
#include "base/wire.h"
#include "messaging/log.h"

namespace wxr::api::testing {

inline ByteArray<16> id16(std::uint8_t n) {
  ByteArray<16> a{};
  a.fill(n);
  return a;
}
inline ByteArray<32> id32(std::uint8_t n) {
  ByteArray<32> a{};
  a.fill(n);
  return a;
}

// An entry with the JSON body; counter is the Lamport time.
inline Entry entry(std::uint8_t id, const ByteArray<32>& author, std::uint64_t counter,
                   const Json& body, std::uint64_t time_ms = 1000) {
  const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
  return Entry{Bytes(text.begin(), text.end()), id16(id), author, counter, time_ms + counter};
}

// Appends the entries to the conversation's log (members set when the log is new),
// with persist also their records, as received messages are kept. What reads the
// logs only (search, polls, the rich methods) needs no records.
inline void put_entries(Engine& engine, const ConvId& conv, std::vector<Entry> entries,
                        std::vector<ByteArray<32>> members = {}, bool persist = false) {
  engine.call([&](Client& c, std::uint64_t) {
    ConversationLog& log = c.tables().logs[conv];
    if (log.members().empty()) log.set_members(members);
    for (const Entry& e : entries) {
      (void)log.append(e);
      if (persist) c.persist_entry(conv, log.members(), e);
    }
  });
}

// One request with a JSON parameter value; the answer parsed, or the shown error
// as a JSON string.
inline Json ask(Engine& engine, const std::string& method, const Json& params = Json::object()) {
  auto r = engine.request(method, params.dump());
  if (!r) return Json(r.error().shown());
  return Json::parse(*r);
}

}  // namespace wxr::api::testing
