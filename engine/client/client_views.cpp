// Conversation views: entries and pages, read marks with their receipts, unread
// counts, forgetting a message and typing indicators; and the small pure helpers
// of the client's views.
#include <algorithm>
#include <set>

#include "base/utf8.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "client/views.h"
#include "messaging/log.h"
#include "messaging/text.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

constexpr std::uint64_t kTypingRepeat = 3'000'000;
constexpr std::uint64_t kChannelTyping = 8;
constexpr std::uint8_t kTypingMax = 2;

// The scalar value starting at text[i], advancing i past it; nothing (i past the
// offending byte) for a byte that does not start a well-formed UTF-8 sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
  const utf8::Step s = utf8::decode(as_bytes(text.substr(i)));
  i += s.ok ? s.len : 1;
  return s.ok ? std::optional<char32_t>(s.cp) : std::nullopt;
}

template <class Keep>
std::string filter_chars(std::string_view text, std::size_t max_chars, Keep keep) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    const std::optional<char32_t> c = next_scalar(text, i);
    if (!c || !keep(*c)) continue;
    wxr::text::append(out, *c);
    ++kept;
  }
  return out;
}

}  // namespace

namespace client {

std::string_view protection_word(std::uint8_t code) {
  static constexpr std::string_view kWords[] = {"protected", "protected_single", "waiting",
                                                "direct", "off"};
  return code < 5 ? kWords[code] : "off";
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  return filter_chars(text, max_chars, [](char32_t) { return true; });
}

std::string clean_name(std::string_view text) {
  return filter_chars(text, kMaxNameChars,
                      [](char32_t c) { return c >= 0x20 && (c < 0x7f || c > 0x9f); });
}

std::optional<account::DeviceList> hello_device_list(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  wire::Result<account::DeviceList> list = account::DeviceList::decode(bytes);
  if (!list) return std::nullopt;
  return auth::verify_list(std::move(*list));
}

std::uint64_t read_mark_value(std::optional<ByteView> record) {
  if (!record || record->size() != 8) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | (*record)[i];
  return v;
}

}  // namespace client

// ---- Entries ----

std::vector<Entry> Client::entries(const ConvId& conv) const {
  const auto it = t_.logs.find(conv);
  if (it == t_.logs.end()) return {};
  return it->second.range(store_.get(), 0, it->second.size());
}

std::vector<Entry> Client::entries_page(const ConvId& conv, const std::optional<EntryKey>& before,
                                        std::size_t limit) const {
  const auto it = t_.logs.find(conv);
  if (it == t_.logs.end()) return {};
  return it->second.page(store_.get(), before, limit);
}

// ---- Read marks and receipts ----

std::uint64_t Client::read_mark(const ConvId& conv) const {
  const std::optional<Bytes> v = store_->get(k::key(k::kReadMark, conv));
  return client::read_mark_value(v ? std::optional<ByteView>(*v) : std::nullopt);
}

void Client::mark_read(const ConvId& conv, const MessageId& mid) {
  const auto it = t_.logs.find(conv);
  if (it == t_.logs.end()) return;
  const std::optional<EntryHead> e = it->second.find(mid);
  if (!e) return;
  if (e->counter > read_mark(conv)) {
    std::uint8_t le[8];
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(e->counter >> (8 * i));
    (void)store_->put(k::key(k::kReadMark, conv), le);
  }
  const std::optional<ConvId> saved = saved_conv();
  if (e->sender == id() || (saved && *saved == conv)) return;
  send_or_deposit(e->sender, client::receipt_id("read", mid), Envelope{envelope::Read{mid}});
}

std::size_t Client::unread_count(const ConvId& conv) const {
  const auto it = t_.logs.find(conv);
  if (it == t_.logs.end()) return 0;
  const std::uint64_t mark = read_mark(conv);
  if (mark >= ConversationLog::kMaxCounter) return 0;
  const ConversationLog& log = it->second;
  // The log is ordered by counter first: only entries past the mark are visited.
  std::size_t n = 0;
  for (std::size_t i = log.lower_bound(EntryKey{mark + 1, {}, {}}); i < log.size(); ++i) {
    const Id32 sender = log.head(i).sender;
    if (sender != id() && !is_own_device(sender)) ++n;
  }
  return n;
}

std::vector<std::pair<ConvId, std::size_t>> Client::unread_all() const {
  std::vector<std::pair<ConvId, std::size_t>> out;
  for (const auto& [conv, log] : t_.logs) {
    if (const std::size_t n = unread_count(conv); n > 0) out.emplace_back(conv, n);
  }
  return out;
}

// ---- Forgetting ----

bool Client::forget_message(const ConvId& conv, const MessageId& mid) {
  const auto it = t_.logs.find(conv);
  if (it == t_.logs.end()) return false;
  ConversationLog& log = it->second;
  std::set<Id32> senders;
  for (const EntryHead& e : log.with_id(mid)) senders.insert(e.sender);
  bool removed = false;
  while (log.forget(mid)) removed = true;
  for (const Id32& sender : senders) (void)delete_entry(*store_, conv, sender, mid);
  // The record form without the sender, written by older versions.
  (void)store_->del(k::key(k::kLog, conv) + "/" + hex_lower(mid));
  return removed;
}

// ---- Typing ----

std::size_t Client::send_typing_state(std::uint64_t now, const ConvId& conv, std::uint8_t state) {
  state = std::min(state, kTypingMax);
  if (state != 0) {
    const auto last = t_.typing_state.find(conv);
    const auto sent = t_.typing_sent.find(conv);
    if (last != t_.typing_state.end() && last->second == state && sent != t_.typing_sent.end() &&
        now < sent->second + kTypingRepeat) {
      return 0;
    }
  }
  t_.typing_sent[conv] = state != 0 ? now : 0;
  t_.typing_state[conv] = state;

  std::vector<Id32> recipients;
  const auto add = [&](const Id32& m) {
    if (m != id() && std::find(recipients.begin(), recipients.end(), m) == recipients.end()) {
      recipients.push_back(m);
    }
  };
  if (const auto log = t_.logs.find(conv); log != t_.logs.end()) {
    for (const Id32& m : log->second.members()) add(m);
  }
  for (const Id32& key : groups().group_members(conv)) add(key);

  Bytes datagram(conv.begin(), conv.end());
  datagram.push_back(state);
  std::size_t sent = 0;
  for (const Id32& peer : recipients) {
    if (!t_.contacts.contains(peer) || is_quarantined(peer) || is_blocked(peer)) continue;
    ConnEntry* c = conn_for(peer);
    if (!c) continue;
    c->conn.send_datagram(kChannelTyping, datagram);
    ++sent;
  }
  return sent;
}

bool Client::is_contact(const Id32& identity) const { return t_.contacts.contains(identity); }

ConversationLog& Client::conversation_log(const ConvId& conv) { return t_.logs[conv]; }

ConversationLog* Client::find_log(const ConvId& conv) {
  const auto log = t_.logs.find(conv);
  return log == t_.logs.end() ? nullptr : &log->second;
}

const ConversationLog* Client::find_log(const ConvId& conv) const {
  const auto log = t_.logs.find(conv);
  return log == t_.logs.end() ? nullptr : &log->second;
}

const client::Contact* Client::find_contact(const Id32& identity) const {
  const auto c = t_.contacts.find(identity);
  return c == t_.contacts.end() ? nullptr : &c->second;
}

bool Client::is_connected(const Id32& identity) const {
  return t_.connection_index.contains(identity);
}

std::optional<SocketAddr> Client::peer_relay(const Id32& identity) const {
  const auto r = t_.peer_relays.find(identity);
  if (r == t_.peer_relays.end()) return std::nullopt;
  return r->second;
}

std::optional<std::uint64_t> Client::connection_of(const Id32& identity) const {
  const auto c = t_.connection_index.find(identity);
  if (c == t_.connection_index.end()) return std::nullopt;
  return c->second;
}

std::optional<std::uint64_t> Client::any_connection() const {
  if (t_.connection_index.empty()) return std::nullopt;
  return t_.connection_index.begin()->second;
}

}  // namespace wxr
