// Own-device copies: receiving the six sync kinds, the history transfer between
// own devices, and the history container (export, import) and the store backup.
#include <algorithm>
#include <set>

#include "base/time_units.h"
#include "client/account.h"
#include "client/client.h"
#include "client/records.h"
#include "client/store_keys.h"
#include "messaging/log.h"

namespace wxr::client {

namespace k = keys;

namespace {

constexpr std::uint64_t kHistoryFor = 86'400 * kSecond;
constexpr std::uint64_t kAskEvery = 60 * kSecond;
constexpr std::uint64_t kAnswerEvery = 600 * kSecond;
constexpr std::uint64_t kWindowMs = 15'552'000'000;  // 180 days
constexpr std::size_t kPartLen = 49'152;
constexpr std::size_t kMaxParts = 2'048;
constexpr std::size_t kMaxReceives = 4;

enum SyncKind : std::uint8_t {
  kCopy = 1,
  kSendRequest = 2,
  kState = 3,
  kSaved = 4,
  kHistoryRequest = 5,
  kHistoryPart = 6,
};

bool log_has_message(const ConversationLog* log, const MessageId& mid) {
  return log && log->find(mid).has_value();
}

std::vector<Id32> sorted_pair(const Id32& a, const Id32& b) {
  return a < b ? std::vector<Id32>{a, b} : std::vector<Id32>{b, a};
}

Entry entry_of(const envelope::OwnSync& c) {
  return Entry{c.body, c.message_id, c.sender, c.counter, c.time_ms};
}

std::string copy_label(std::uint8_t kind, std::uint64_t counter) {
  if (kind == kSendRequest) return "own-send";
  std::string label = "own";
  label.push_back(static_cast<char>(kind));
  label.push_back(static_cast<char>(counter & 0xff));
  return label;
}

std::string part_label(std::uint64_t index) {
  std::string label = "hist-part";
  for (int shift = 56; shift >= 0; shift -= 8) {
    label.push_back(static_cast<char>(index >> shift & 0xff));
  }
  return label;
}

bool is_state(std::uint64_t v) { return v <= 3 || v == 9; }

BackupSecret transfer_secret(const Secret<32>& key) {
  return BackupSecret{BackupSecret::Kind::Transfer, key.clone()};
}

// A snapshot record: key and value, each with its varint length.
void append_record(SecretBytes& out, std::string_view key, ByteView value) {
  for (ByteView part : {as_bytes(key), value}) {
    wire::Writer len;
    len.varint(part.size());
    out.append(len.bytes());
    out.append(part);
  }
}

bool fits_snapshot(std::string_view key, const Bytes& value) {
  return key.size() <= backup::kMaxKeyLen && value.size() <= backup::kMaxValueLen;
}

}  // namespace

// ---- Receiving own-device copies ----

void OwnAccount::on_history(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c) {
  Client& client = ctx_.client();
  if (!client.is_own_device(sender)) return;
  client.send_or_deposit(sender, receipt_id("dlv", c.receipt_id),
                  Envelope{envelope::Delivered{c.receipt_id}});
  switch (c.sync_kind) {
    case kCopy:
      return on_sync_message(sender, c);
    case kSendRequest:
      return on_sync_send(now, sender, c);
    case kState:
      return on_sync_state(sender, c);
    case kSaved:
      return on_sync_saved(now, sender, c);
    case kHistoryRequest:
      return serve_history(now, sender);
    case kHistoryPart:
      return on_history_part(sender, c);
    default:
      return;
  }
}

void OwnAccount::on_sync_message(const Id32& sender, const envelope::OwnSync& c) {
  if (c.conv != direct_conv(sender, c.peer)) return;
  Client& client = ctx_.client();
  if ((c.sender != sender && c.sender != c.peer) || client.groups().holds(c.conv)) return;
  const std::vector<Id32> members = sorted_pair(sender, c.peer);
  ConversationLog& log = client.conversation_log(c.conv);
  if (log.members().empty()) log.set_members(members);
  const Entry e = entry_of(c);
  if (!log.append(e)) return;
  client.persist_entry(c.conv, members, e);
  ctx_.queue(ClientEvent::Message{c.conv, c.sender, c.message_id, c.body});
}

void OwnAccount::on_sync_send(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c) {
  Client& client = ctx_.client();
  if (c.conv != direct_conv(ctx_.id(), c.peer) || !client.is_contact(c.peer)) return;
  if (log_has_message(client.find_log(c.conv), c.message_id)) return;
  on_behalf_ = sender;
  (void)client.send_to_contact(now, c.conv, c.message_id, c.body);
  on_behalf_.reset();
}

void OwnAccount::on_sync_state(const Id32& sender, const envelope::OwnSync& c) {
  if (!is_state(c.counter)) return;
  const auto state = static_cast<std::uint8_t>(c.counter);
  Client& client = ctx_.client();
  if (const std::optional<OutState> held = client.out_state(c.message_id)) {
    if (static_cast<std::uint8_t>(*held) >= state) return;
  } else if (std::none_of(client.logs().begin(), client.logs().end(), [&](const auto& kv) {
               return log_has_message(&kv.second, c.message_id);
             })) {
    return;
  }
  client.set_out_state(c.message_id, static_cast<OutState>(state));
  const std::uint8_t v[] = {state};
  (void)ctx_.store().put(k::key(k::kOutState, c.message_id), v);
  ctx_.queue(ClientEvent::Status{c.message_id, sender, state});
}

void OwnAccount::on_sync_saved(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c) {
  Client& client = ctx_.client();
  const std::optional<ConvId> saved = client.saved_conv();
  if (!saved || c.conv != *saved) return;
  if (c.sender != sender && c.sender != ctx_.id() && !client.is_own_device(c.sender)) return;
  const Entry e = entry_of(c);
  if (!client.conversation_log(c.conv).append(e)) return;
  client.persist_entry(c.conv, {}, e);
  ctx_.queue(ClientEvent::Message{c.conv, c.sender, c.message_id, c.body});
  own_sync_queue(now, kSaved, c.conv, Id32{}, c.message_id, c.sender, c.counter, c.time_ms, c.body,
                 sender);
}

// ---- Sending own-device copies ----

void OwnAccount::own_sync_queue(std::uint64_t now, std::uint8_t kind, const ConvId& conv,
                            const Id32& peer, const MessageId& mid, const Id32& from,
                            std::uint64_t counter, std::uint64_t time_ms, ByteView body,
                            const std::optional<Id32>& excluded) {
  const Id16 rid = receipt_id(copy_label(kind, counter), mid);
  const Bytes env = Envelope::encode(Envelope{envelope::OwnSync{
      rid, kind, conv, peer, mid, from, counter, time_ms, Bytes(body.begin(), body.end())}});
  for (const Id32& d : ctx_.client().own_devices()) {
    if ((excluded && d == *excluded) || (on_behalf_ && d == *on_behalf_)) continue;
    if (kind == kCopy && d == peer) continue;
    (void)ctx_.outbox().enqueue(ctx_.store(), rid, d, env);
    ctx_.client().flush_outbox(now, d);
  }
}

void OwnAccount::own_sync_sent(std::uint64_t now, const ConvId& conv, const Id32& peer,
                           const Entry& entry, const std::optional<Id32>& excluded) {
  if (ctx_.client().groups().holds(conv)) return;
  own_sync_queue(now, kCopy, conv, peer, entry.message_id, entry.sender, entry.counter,
                 entry.time_ms, entry.body, excluded);
}

void OwnAccount::own_sync_state(std::uint64_t now, const MessageId& mid, std::uint8_t state) {
  if (ctx_.client().own_devices().empty()) return;
  own_sync_queue(now, kState, ConvId{}, Id32{}, mid, Id32{}, state, 0, {}, std::nullopt);
}

// ---- The history transfer ----

void OwnAccount::want_history(std::uint64_t now) {
  wire::Writer w;
  w.put_u64(now + kHistoryFor);
  (void)ctx_.store().put(k::kHistWant, w.bytes());
  t_.history_asked.clear();
}

bool OwnAccount::history_wanted(std::uint64_t now) const {
  const std::optional<Bytes> v = ctx_.store().get(k::kHistWant);
  if (!v || v->size() != 8) return false;
  wire::Reader r(*v);
  return now < *r.u64();
}

std::size_t OwnAccount::request_history(std::uint64_t now, bool force) {
  if (force) want_history(now);
  if (!history_wanted(now)) return 0;
  std::size_t asked = 0;
  Client& client = ctx_.client();
  for (const Id32& d : client.own_devices()) {
    if (!client.is_connected(d)) continue;
    if (const auto a = t_.history_asked.find(d);
        a != t_.history_asked.end() && now - a->second < kAskEvery) {
      continue;
    }
    if (std::any_of(t_.history_rx.begin(), t_.history_rx.end(),
                    [&](const auto& kv) { return kv.second.device == d; })) {
      continue;
    }
    t_.history_asked[d] = now;
    MessageId r{};
    ctx_.random(r);
    const Id16 rid = receipt_id("hist-req", r);
    const Bytes env = Envelope::encode(
        Envelope{envelope::OwnSync{rid, kHistoryRequest, {}, {}, r, {}, 0, 0, {}}});
    (void)ctx_.outbox().enqueue(ctx_.store(), rid, d, env);
    client.flush_outbox(now, d);
    ++asked;
  }
  return asked;
}

void OwnAccount::serve_history(std::uint64_t now, const Id32& sender) {
  if (const auto a = t_.history_answered.find(sender);
      a != t_.history_answered.end() && now - a->second < kAnswerEvery) {
    return;
  }
  t_.history_answered[sender] = now;
  Secret<32> key;
  ctx_.random(key.span());
  const std::uint64_t now_ms = now / 1000;
  auto exported = history_export(now_ms > kWindowMs ? now_ms - kWindowMs : 0, key);
  if (!exported) return;
  const Bytes& blob = exported->first;
  const std::size_t parts = (blob.size() + kPartLen - 1) / kPartLen;
  if (parts < 1 || parts > kMaxParts) return;
  MessageId tid{};
  ctx_.random(tid);
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t at = i * kPartLen;
    const Bytes piece(blob.begin() + at, blob.begin() + std::min(blob.size(), at + kPartLen));
    const Id16 rid = receipt_id(part_label(i), tid);
    const Bytes env = Envelope::encode(
        Envelope{envelope::OwnSync{rid, kHistoryPart, {}, {}, tid, key.array(), i, parts, piece}});
    (void)ctx_.outbox().enqueue(ctx_.store(), rid, sender, env, Outbox::Keep::Nothing);
  }
  ctx_.client().flush_outbox(now, sender);
}

void OwnAccount::on_history_part(const Id32& sender, const envelope::OwnSync& c) {
  if (c.counter >= c.time_ms || c.time_ms < 1 || c.time_ms > kMaxParts ||
      c.body.size() > kPartLen) {
    return;
  }
  auto it = t_.history_rx.find(c.message_id);
  if (it == t_.history_rx.end()) {
    if (t_.history_rx.size() >= kMaxReceives) return;
    HistoryRx rx{sender, Secret<32>(c.sender), {}, ctx_.now()};
    rx.parts.resize(c.time_ms);
    it = t_.history_rx.emplace(c.message_id, std::move(rx)).first;
  }
  HistoryRx& rx = it->second;
  if (rx.device != sender || rx.key.array() != c.sender || rx.parts.size() != c.time_ms) return;
  std::optional<Bytes>& slot = rx.parts[c.counter];
  if (!slot) rx.last_part = ctx_.now();
  slot = c.body;
  const auto filled = static_cast<std::uint32_t>(
      std::count_if(rx.parts.begin(), rx.parts.end(), [](const auto& p) { return p.has_value(); }));
  const auto total = static_cast<std::uint32_t>(rx.parts.size());
  if (filled < total) {
    ctx_.queue(ClientEvent::HistorySync{sender, filled, total, false, false, 0, 0});
    return;
  }
  HistoryRx done = std::move(rx);
  t_.history_rx.erase(it);
  SecretBytes joined;
  for (const std::optional<Bytes>& p : done.parts) joined.append(*p);
  done.parts.clear();
  const auto imported = history_import(sender, joined.view(), done.key);
  if (!imported) {
    ctx_.queue(ClientEvent::HistorySync{sender, filled, total, true, true, 0, 0});
    return;
  }
  (void)ctx_.store().del(k::kHistWant);
  ctx_.queue(ClientEvent::HistorySync{sender, filled, total, true, false,
                                 static_cast<std::uint32_t>(imported->first),
                                 static_cast<std::uint32_t>(imported->second)});
}

void OwnAccount::expire_history(std::uint64_t now) {
  if (t_.history_rx.empty()) return;
  const bool wanted = history_wanted(now);
  std::erase_if(t_.history_rx, [&](const auto& kv) {
    const HistoryRx& rx = kv.second;
    if (!wanted) return true;
    if (now < rx.last_part + HistoryRx::kStall) return false;
    const auto filled = static_cast<std::uint32_t>(std::count_if(
        rx.parts.begin(), rx.parts.end(), [](const auto& p) { return p.has_value(); }));
    ctx_.queue(ClientEvent::HistorySync{rx.device, filled, static_cast<std::uint32_t>(rx.parts.size()),
                                   true, true, 0, 0});
    return true;
  });
}

std::pair<std::uint64_t, std::uint64_t> OwnAccount::history_fingerprint() const {
  std::uint64_t entries = 0;
  std::uint64_t counters = 0;
  for (const auto& [conv, log] : ctx_.client().logs()) {
    entries += log.size();
    counters += log.last_counter();
  }
  return {entries, counters};
}

// ---- The history container and the backup ----

std::expected<std::pair<Bytes, std::size_t>, BackupError> OwnAccount::history_export(
    std::uint64_t since_ms, const Secret<32>& key) const {
  SecretBytes snap(as_bytes(std::string_view("WXKV")));
  std::size_t count = 0;
  for (std::string_view prefix : {k::kLog, k::kGroupName, k::kMeta}) {
    for (const std::string& name : ctx_.store().keys(prefix)) {
      std::optional<Bytes> v = ctx_.store().get(name);
      if (!v || !fits_snapshot(name, *v)) continue;
      if (prefix == k::kLog) {
        const auto rec = parse_log_record(*v);
        if (!rec || rec->second.time_ms < since_ms) continue;
        ++count;
      }
      append_record(snap, name, *v);
      secure_wipe(v->data(), v->size());
    }
  }
  auto blob = backup::seal(snap.view(), transfer_secret(key));
  if (!blob) return std::unexpected(blob.error());
  return std::pair{std::move(*blob), count};
}

std::expected<std::pair<std::size_t, std::size_t>, BackupError> OwnAccount::history_import(
    const Id32& source, ByteView blob, const Secret<32>& key) {
  const std::vector<DeviceInfo> devs = devices();
  if (std::none_of(devs.begin(), devs.end(), [&](const DeviceInfo& d) {
        return d.device == source && !d.this_device && !d.revoked;
      })) {
    return std::unexpected(BackupError::WrongSecret);
  }
  auto content = backup::open(blob, transfer_secret(key));
  if (!content) return std::unexpected(content.error());
  auto records = backup::parse_snapshot(content->view());
  if (!records) return std::unexpected(records.error());
  std::set<ConvId> convs;
  std::size_t messages = 0;
  Client& client = ctx_.client();
  for (const backup::SnapshotRecord& r : *records) {
    if (r.key.size() <= 3 || (r.key.size() == 4 && r.key != k::kLog)) continue;
    if (r.key.starts_with(k::kMeta) || r.key.starts_with(k::kGroupName)) {
      if (!has_record(ctx_.store(), r.key)) (void)ctx_.store().put(r.key, r.value);
      continue;
    }
    if (!r.key.starts_with(k::kLog) || has_record(ctx_.store(), r.key)) continue;
    const auto rec = parse_log_record(r.value);
    if (!rec) continue;
    const envelope::Chat& chat = rec->second;
    // A record under another key would escape deletion by its message id.
    if (r.key != log_key(chat.conv, rec->first, chat.message_id)) continue;
    // A conversation new here is kept only when its first message is.
    ConversationLog* held = client.find_log(chat.conv);
    ConversationLog fresh;
    ConversationLog& log = held ? *held : fresh;
    if (log.members().empty()) log.set_members(chat.members);
    if (!log.append(Entry{chat.body, chat.message_id, rec->first, chat.counter, chat.time_ms})) {
      continue;
    }
    ConversationLog& kept = held ? *held : (client.conversation_log(chat.conv) = std::move(fresh));
    if (ctx_.store().put(r.key, r.value)) kept.mark_stored(chat.conv, chat.message_id, rec->first);
    convs.insert(chat.conv);
    ++messages;
  }
  return std::pair{convs.size(), messages};
}

std::expected<Bytes, BackupError> OwnAccount::backup_export(const BackupSecret& secret) const {
  auto snap = backup::snapshot(ctx_.store());
  if (!snap) return std::unexpected(snap.error());
  return backup::seal(snap->view(), secret);
}

}  // namespace wxr::client
