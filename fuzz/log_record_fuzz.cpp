// Stored conversation-log and outbox records as they come back from the store:
// loading never crashes, and what loads writes back to a record that loads the same.
//
// Keeps nothing between inputs. Both stores and the outbox are made per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "messaging/log.h"
#include "messaging/outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const ByteView in(data, size);

  if (auto rec = parse_log_record(in)) {
    const auto& [sender, chat] = *rec;
    const Entry e{chat.body, chat.message_id, sender, chat.counter, chat.time_ms};
    auto back = parse_log_record(log_record(chat.conv, chat.members, e));
    if (!back || back->first != sender || !(back->second == chat)) std::abort();
  }
  MemStore store;
  (void)store.put("log/" + std::string(32, '0') + "/x", in);
  auto logs = load_logs(store);
  for (const auto& [conv, log] : logs) {
    if (log.size() > 1 || log.last_counter() > ConversationLog::kMaxCounter) std::abort();
  }

  if (auto item = OutItem::decode(in)) {
    auto back = OutItem::decode(OutItem::encode(*item));
    if (!back || back->envelope != item->envelope || back->state != item->state ||
        back->attempts != item->attempts) {
      std::abort();
    }
    MemStore s2;
    (void)s2.put(OutItem::key(item->message_id, item->peer), in);
    Outbox box = Outbox::load(s2);
    if (box.size() != 1) std::abort();
    (void)box.due(s2, item->peer, 0);
  }
  return 0;
}
