#include "messaging/log.h"

#include <algorithm>
#include <iterator>

namespace wxr {

bool ConversationLog::append(Entry entry) {
  if (entry.counter > kMaxCounter) return false;
  if (!seen_.emplace(entry.message_id, entry.sender).second) return false;
  last_counter_ = std::max(last_counter_, entry.counter);
  EntryKey key{entry.counter, entry.sender, entry.message_id};
  entries_.emplace(key, std::move(entry));
  return true;
}

void ConversationLog::raise_counter(std::uint64_t counter) {
  last_counter_ = std::max(last_counter_, std::min(counter, kMaxCounter));
}

std::vector<Entry> ConversationLog::page(const std::optional<EntryKey>& before,
                                         std::size_t limit) const {
  auto end = before ? entries_.lower_bound(*before) : entries_.end();
  auto begin = end;
  for (std::size_t n = 0; n < limit && begin != entries_.begin(); ++n) --begin;
  std::vector<Entry> out;
  out.reserve(static_cast<std::size_t>(std::distance(begin, end)));
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

bool ConversationLog::forget(const MessageId& id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&id](const auto& kv) { return kv.first.message_id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string log_key(const ConvId& conv, const Identity32& sender, const MessageId& id) {
  return "log/" + hex_lower(conv) + "/" + hex_lower(ByteView(sender).first(8)) + hex_lower(id);
}

Bytes log_record(const ConvId& conv, const std::vector<Identity32>& members, const Entry& entry) {
  envelope::Chat chat{conv, entry.message_id, entry.counter, entry.time_ms, members, entry.body};
  Bytes out(entry.sender.begin(), entry.sender.end());
  const Bytes env = Envelope::encode(Envelope{std::move(chat)});
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::optional<std::pair<Identity32, envelope::Chat>> parse_log_record(ByteView value) {
  if (value.size() < 32) return std::nullopt;
  auto env = Envelope::decode(value.subspan(32));
  if (!env) return std::nullopt;
  auto* chat = std::get_if<envelope::Chat>(&env->body);
  if (chat == nullptr) return std::nullopt;
  Identity32 sender;
  std::copy_n(value.begin(), 32, sender.begin());
  return std::pair{sender, std::move(*chat)};
}

StoreStatus store_entry(Store& store, const ConvId& conv, const ConversationLog& log,
                        const Entry& entry) {
  return store.put(log_key(conv, entry.sender, entry.message_id),
                   log_record(conv, log.members(), entry));
}

StoreStatus delete_entry(Store& store, const ConvId& conv, const Identity32& sender,
                         const MessageId& id) {
  return store.del(log_key(conv, sender, id));
}

std::map<ConvId, ConversationLog> load_logs(const Store& store) {
  std::map<ConvId, ConversationLog> logs;
  for (const std::string& key : store.keys("log/")) {
    auto value = store.get(key);
    if (!value) continue;
    auto rec = parse_log_record(*value);
    if (!rec) continue;
    auto& [sender, chat] = *rec;
    ConversationLog& log = logs[chat.conv];
    log.set_members(std::move(chat.members));
    log.append(Entry{std::move(chat.body), chat.message_id, sender, chat.counter, chat.time_ms});
  }
  return logs;
}

}  // namespace wxr
