// Own-device copies: receiving the six sync kinds, the history transfer between
// own devices, and the history container (export, import) and the store backup.
#include <algorithm>
#include <set>

#include "base/time_units.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "messaging/log.h"

namespace wxr {

namespace k = client::keys;
using client::Id16;
using client::Id32;

namespace {

// A stored wish for history lapses a day after it was last renewed.
constexpr std::uint64_t kHistoryFor = 86'400 * kSecond;
constexpr std::uint64_t kAskEvery = 60 * kSecond;
constexpr std::uint64_t kAnswerEvery = 600 * kSecond;
// Compared with entry times in milliseconds, while `now` elsewhere in these methods counts
// microseconds.
constexpr std::uint64_t kWindowMs = 15'552'000'000;  // 180 days
constexpr std::size_t kPartLen = 49'152;
// With kPartLen this caps a transfer at 49,152 * 2,048 = 100,663,296 bytes; sender and receiver
// both enforce it.
constexpr std::size_t kMaxParts = 2'048;
// Bounds the memory held by half-received transfers; the first part of a fifth one is dropped.
constexpr std::size_t kMaxReceives = 4;

// The numbers travel between devices and also enter the receipt labels, so changing one breaks
// both.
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

// Gives the same member order whichever id is passed first.
std::vector<Id32> sorted_pair(const Id32& a, const Id32& b) {
  return a < b ? std::vector<Id32>{a, b} : std::vector<Id32>{b, a};
}

Entry entry_of(const envelope::OwnSync& c) {
  return Entry{c.body, c.message_id, c.sender, c.counter, c.time_ms};
}

// Successive states of one message need distinct receipt ids, so the kind and the counter's low
// byte join the label: states 2 and 3 differ, while counters 3 and 259 would not.
std::string copy_label(std::uint8_t kind, std::uint64_t counter) {
  if (kind == kSendRequest) return "own-send";
  std::string label = "own";
  label.push_back(static_cast<char>(kind));
  label.push_back(static_cast<char>(counter & 0xff));
  return label;
}

// Appends the index as eight big-endian bytes, so each part of a transfer has its own label; index
// 258 ends in the bytes 1, 2.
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

void Client::on_history(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c) {
  if (!is_own_device(sender)) return;
  // The receipt goes out before the copy is examined, so copies that a handler refuses and unknown
  // kinds are acknowledged too.
  send_or_deposit(sender, client::receipt_id("dlv", c.receipt_id),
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

void Client::on_sync_message(const Id32& sender, const envelope::OwnSync& c) {
  // The conversation id is recomputed from the sending device and the peer, so a copy can't be
  // filed under an unrelated conversation.
  if (c.conv != client::direct_conv(sender, c.peer)) return;
  // The author must be one of the two sides, and a group's id is never accepted here.
  if ((c.sender != sender && c.sender != c.peer) || groups().holds(c.conv)) return;
  const std::vector<Id32> members = sorted_pair(sender, c.peer);
  ConversationLog& log = t_.logs[c.conv];
  if (log.members().empty()) log.set_members(members);
  const Entry e = entry_of(c);
  // An entry the log refuses is neither persisted nor announced.
  if (!log.append(e)) return;
  persist_entry(c.conv, members, e);
  queue(ClientEvent::Message{c.conv, c.sender, c.message_id, c.body});
}

// Another own device asks this one to send in its place, so the conversation must be between this
// device and a known contact.
void Client::on_sync_send(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c) {
  if (c.conv != client::direct_conv(id(), c.peer) || !t_.contacts.contains(c.peer)) return;
  const auto log = t_.logs.find(c.conv);
  // A repeated request whose message is already in the log must not send it again.
  if (log_has_message(log == t_.logs.end() ? nullptr : &log->second, c.message_id)) return;
  // While this is set, own_sync_queue skips the requesting device. It has to be cleared after the
  // send, or later copies would miss that device as well.
  on_behalf_ = sender;
  (void)send_to_contact(now, c.conv, c.message_id, c.body);
  on_behalf_.reset();
}

void Client::on_sync_state(const Id32& sender, const envelope::OwnSync& c) {
  // Checked on the full 64-bit value before narrowing; otherwise 256 would turn into state 0.
  if (!is_state(c.counter)) return;
  const auto state = static_cast<std::uint8_t>(c.counter);
  // A known state only moves up: with 2 held, 1 and 2 are ignored while 3 or 9 replaces it. With
  // none held, the message must at least be in some log.
  if (const auto held = t_.out_states.find(c.message_id); held != t_.out_states.end()) {
    if (static_cast<std::uint8_t>(held->second) >= state) return;
  } else if (std::none_of(t_.logs.begin(), t_.logs.end(), [&](const auto& kv) {
               return log_has_message(&kv.second, c.message_id);
             })) {
    return;
  }
  t_.out_states[c.message_id] = static_cast<OutState>(state);
  const std::uint8_t v[] = {state};
  (void)store_->put(k::key(k::kOutState, c.message_id), v);
  queue(ClientEvent::Status{c.message_id, sender, state});
}

void Client::on_sync_saved(std::uint64_t now, const Id32& sender, const envelope::OwnSync& c) {
  const std::optional<ConvId> saved = saved_conv();
  if (!saved || c.conv != *saved) return;
  // The author may be the sending device, this device or another own device, since saved entries
  // are passed on by devices that did not write them.
  if (c.sender != sender && c.sender != id() && !is_own_device(c.sender)) return;
  const Entry e = entry_of(c);
  if (!t_.logs[c.conv].append(e)) return;
  persist_entry(c.conv, {}, e);
  queue(ClientEvent::Message{c.conv, c.sender, c.message_id, c.body});
  // Passed on to the other own devices, leaving out the one it came from. This runs only after the
  // log accepted the entry, so a refused one is not sent round again.
  own_sync_queue(now, kSaved, c.conv, Id32{}, c.message_id, c.sender, c.counter, c.time_ms, c.body,
                 sender);
}

// ---- Sending own-device copies ----

void Client::own_sync_queue(std::uint64_t now, std::uint8_t kind, const ConvId& conv,
                            const Id32& peer, const MessageId& mid, const Id32& from,
                            std::uint64_t counter, std::uint64_t time_ms, ByteView body,
                            const std::optional<Id32>& excluded) {
  // Every target device gets the same receipt id and the same encoded envelope; the outbox tells
  // them apart by device.
  const Id16 rid = client::receipt_id(copy_label(kind, counter), mid);
  const Bytes env = Envelope::encode(Envelope{envelope::OwnSync{
      rid, kind, conv, peer, mid, from, counter, time_ms, Bytes(body.begin(), body.end())}});
  for (const Id32& d : own_devices()) {
    if ((excluded && d == *excluded) || (on_behalf_ && d == *on_behalf_)) continue;
    // When the peer is itself an own device it is the other side of the conversation, so it gets
    // no copy.
    if (kind == kCopy && d == peer) continue;
    (void)outbox_.enqueue(*store_, rid, d, env);
    flush_outbox(now, d);
  }
}

void Client::own_sync_sent(std::uint64_t now, const ConvId& conv, const Id32& peer,
                           const Entry& entry, const std::optional<Id32>& excluded) {
  // Group messages are not copied, matching on_sync_message, which refuses group conversations.
  if (groups().holds(conv)) return;
  own_sync_queue(now, kCopy, conv, peer, entry.message_id, entry.sender, entry.counter,
                 entry.time_ms, entry.body, excluded);
}

void Client::own_sync_state(std::uint64_t now, const MessageId& mid, std::uint8_t state) {
  if (own_devices().empty()) return;
  // The state travels in the counter field, where on_sync_state reads it; conversation and peer
  // stay zero.
  own_sync_queue(now, kState, ConvId{}, Id32{}, mid, Id32{}, state, 0, {}, std::nullopt);
}

// ---- The history transfer ----

void Client::want_history(std::uint64_t now) {
  wire::Writer w;
  w.put_u64(now + kHistoryFor);
  (void)store_->put(k::kHistWant, w.bytes());
  // Forgetting earlier requests lets the next request_history ask at once instead of waiting out
  // kAskEvery.
  t_.history_asked.clear();
}

// A missing or wrongly sized value counts as not wanted, and so does the exact moment of the
// deadline.
bool Client::history_wanted(std::uint64_t now) const {
  const std::optional<Bytes> v = store_->get(k::kHistWant);
  if (!v || v->size() != 8) return false;
  wire::Reader r(*v);
  return now < *r.u64();
}

// Returns how many devices were asked in this call. `force` renews the stored wish first; without
// it a lapsed wish asks nobody.
std::size_t Client::request_history(std::uint64_t now, bool force) {
  if (force) want_history(now);
  if (!history_wanted(now)) return 0;
  std::size_t asked = 0;
  for (const Id32& d : own_devices()) {
    if (!t_.connection_index.contains(d)) continue;
    // A device asked at second 100 is skipped until second 160.
    if (const auto a = t_.history_asked.find(d);
        a != t_.history_asked.end() && now - a->second < kAskEvery) {
      continue;
    }
    // A device whose transfer is still arriving is not asked for a second one.
    if (std::any_of(t_.history_rx.begin(), t_.history_rx.end(),
                    [&](const auto& kv) { return kv.second.device == d; })) {
      continue;
    }
    t_.history_asked[d] = now;
    // A random id per request gives each one its own receipt id, so a later request is not
    // mistaken for an earlier one.
    MessageId r{};
    random_(r);
    const Id16 rid = client::receipt_id("hist-req", r);
    const Bytes env = Envelope::encode(
        Envelope{envelope::OwnSync{rid, kHistoryRequest, {}, {}, r, {}, 0, 0, {}}});
    (void)outbox_.enqueue(*store_, rid, d, env);
    flush_outbox(now, d);
    ++asked;
  }
  return asked;
}

void Client::serve_history(std::uint64_t now, const Id32& sender) {
  if (const auto a = t_.history_answered.find(sender);
      a != t_.history_answered.end() && now - a->second < kAnswerEvery) {
    return;
  }
  // Stamped before the export, so an attempt that fails below also uses up the ten minutes.
  t_.history_answered[sender] = now;
  // Each transfer is sealed under its own random key, which travels inside the part envelopes.
  Secret<32> key;
  random_(key.span());
  const std::uint64_t now_ms = now / 1000;
  // A clock reading below the window starts at 0, because the unsigned subtraction would wrap to a
  // huge cutoff and export no messages.
  auto exported = history_export(now_ms > kWindowMs ? now_ms - kWindowMs : 0, key);
  if (!exported) return;
  const Bytes& blob = exported->first;
  // Rounds up: 100,000 bytes make three parts, the last holding 1,696 bytes.
  const std::size_t parts = (blob.size() + kPartLen - 1) / kPartLen;
  if (parts < 1 || parts > kMaxParts) return;
  MessageId tid{};
  random_(tid);
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t at = i * kPartLen;
    const Bytes piece(blob.begin() + at, blob.begin() + std::min(blob.size(), at + kPartLen));
    const Id16 rid = client::receipt_id(part_label(i), tid);
    // A part reuses the copy's fields: message id for the transfer id, sender for the key, counter
    // for the index and time for the number of parts. on_history_part reads them back the same
    // way.
    const Bytes env = Envelope::encode(
        Envelope{envelope::OwnSync{rid, kHistoryPart, {}, {}, tid, key.array(), i, parts, piece}});
    (void)outbox_.enqueue(*store_, rid, sender, env, Outbox::Keep::Nothing);
  }
  flush_outbox(now, sender);
}

void Client::on_history_part(const Id32& sender, const envelope::OwnSync& c) {
  // These bounds come first because the part count sizes the vector below and the index is used on
  // it unchecked.
  if (c.counter >= c.time_ms || c.time_ms < 1 || c.time_ms > kMaxParts ||
      c.body.size() > kPartLen) {
    return;
  }
  auto it = t_.history_rx.find(c.message_id);
  if (it == t_.history_rx.end()) {
    if (t_.history_rx.size() >= kMaxReceives) return;
    client::Tables::HistoryRx rx{sender, Secret<32>(c.sender), {}, now_};
    rx.parts.resize(c.time_ms);
    it = t_.history_rx.emplace(c.message_id, std::move(rx)).first;
  }
  client::Tables::HistoryRx& rx = it->second;
  // Later parts must agree with the first on device, key and part count; one that differs is
  // dropped without disturbing the transfer.
  if (rx.device != sender || rx.key.array() != c.sender || rx.parts.size() != c.time_ms) return;
  std::optional<Bytes>& slot = rx.parts[c.counter];
  // Only a newly filled slot counts as progress, so repeats of one part can't hold off the stall
  // timeout.
  if (!slot) rx.last_part = now_;
  slot = c.body;
  const auto filled = static_cast<std::uint32_t>(
      std::count_if(rx.parts.begin(), rx.parts.end(), [](const auto& p) { return p.has_value(); }));
  const auto total = static_cast<std::uint32_t>(rx.parts.size());
  if (filled < total) {
    queue(ClientEvent::HistorySync{sender, filled, total, false, false, 0, 0});
    return;
  }
  // The transfer leaves the table before the import, so it is gone whether that succeeds or fails;
  // `rx` and `it` must not be used after the erase.
  client::Tables::HistoryRx done = std::move(rx);
  t_.history_rx.erase(it);
  SecretBytes joined;
  // Every slot is filled by now, and joining by index makes the order of arrival irrelevant.
  for (const std::optional<Bytes>& p : done.parts) joined.append(*p);
  done.parts.clear();
  const auto imported = history_import(sender, joined.view(), done.key);
  // On failure the stored wish stays, so request_history can ask again until the deadline.
  if (!imported) {
    queue(ClientEvent::HistorySync{sender, filled, total, true, true, 0, 0});
    return;
  }
  (void)store_->del(k::kHistWant);
  queue(ClientEvent::HistorySync{sender, filled, total, true, false,
                                 static_cast<std::uint32_t>(imported->first),
                                 static_cast<std::uint32_t>(imported->second)});
}

void Client::expire_history(std::uint64_t now) {
  if (t_.history_rx.empty()) return;
  const bool wanted = history_wanted(now);
  std::erase_if(t_.history_rx, [&](const auto& kv) {
    const client::Tables::HistoryRx& rx = kv.second;
    // Once the wish is gone, by an import or by its deadline, leftover transfers are dropped
    // without an event; a stalled one below reports failure.
    if (!wanted) return true;
    if (now < rx.last_part + client::Tables::HistoryRx::kStall) return false;
    const auto filled = static_cast<std::uint32_t>(std::count_if(
        rx.parts.begin(), rx.parts.end(), [](const auto& p) { return p.has_value(); }));
    queue(ClientEvent::HistorySync{rx.device, filled, static_cast<std::uint32_t>(rx.parts.size()),
                                   true, true, 0, 0});
    return true;
  });
}

// Sums over all logs: two logs with 3 and 5 entries and last counters 4 and 9 give {8, 13}. Equal
// results hint at equal history but do not prove it.
std::pair<std::uint64_t, std::uint64_t> Client::history_fingerprint() const {
  std::uint64_t entries = 0;
  std::uint64_t counters = 0;
  for (const auto& [conv, log] : t_.logs) {
    entries += log.size();
    counters += log.last_counter();
  }
  return {entries, counters};
}

// ---- The history container and the backup ----

std::expected<std::pair<Bytes, std::size_t>, BackupError> Client::history_export(
    std::uint64_t since_ms, const Secret<32>& key) const {
  SecretBytes snap(as_bytes(std::string_view("WXKV")));
  std::size_t count = 0;
  for (std::string_view prefix : {k::kLog, k::kGroupName, k::kMeta}) {
    for (const std::string& name : store_->keys(prefix)) {
      std::optional<Bytes> v = store_->get(name);
      // Records over the size limits are left out rather than failing the whole export.
      if (!v || !fits_snapshot(name, *v)) continue;
      if (prefix == k::kLog) {
        const auto rec = parse_log_record(*v);
        // The age cutoff and the count apply to messages only; group names and meta records always
        // go along.
        if (!rec || rec->second.time_ms < since_ms) continue;
        ++count;
      }
      append_record(snap, name, *v);
      // The temporary plaintext copy is wiped once the snapshot holds the record.
      secure_wipe(v->data(), v->size());
    }
  }
  auto blob = backup::seal(snap.view(), transfer_secret(key));
  if (!blob) return std::unexpected(blob.error());
  return std::pair{std::move(*blob), count};
}

// Merges a sealed snapshot into the store without overwriting anything, and returns the
// conversations touched and the messages added. Records already stored are not counted.
std::expected<std::pair<std::size_t, std::size_t>, BackupError> Client::history_import(
    const Id32& source, ByteView blob, const Secret<32>& key) {
  const std::vector<DeviceInfo> devs = devices();
  // The source must be a listed, unrevoked device other than this one; this is settled before the
  // blob is opened.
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
  for (const backup::SnapshotRecord& r : *records) {
    if (r.key.size() <= 3 || (r.key.size() == 4 && r.key != k::kLog)) continue;
    if (r.key.starts_with(k::kMeta) || r.key.starts_with(k::kGroupName)) {
      if (!has_stored(r.key)) (void)store_->put(r.key, r.value);
      continue;
    }
    if (!r.key.starts_with(k::kLog) || has_stored(r.key)) continue;
    const auto rec = parse_log_record(r.value);
    if (!rec) continue;
    const envelope::Chat& chat = rec->second;
    // A record under another key would escape deletion by its message id.
    if (r.key != log_key(chat.conv, rec->first, chat.message_id)) continue;
    auto [it, created] = t_.logs.try_emplace(chat.conv);
    ConversationLog& log = it->second;
    if (log.members().empty()) log.set_members(chat.members);
    if (!log.append(Entry{chat.body, chat.message_id, rec->first, chat.counter, chat.time_ms})) {
      // A log created just for this record is removed again, so a refused entry leaves no empty
      // conversation behind.
      if (created) t_.logs.erase(it);
      continue;
    }
    // Marked as stored only when the write succeeded; the entry stays in the in-memory log and is
    // counted either way.
    if (store_->put(r.key, r.value)) log.mark_stored(chat.conv, chat.message_id, rec->first);
    convs.insert(chat.conv);
    ++messages;
  }
  return std::pair{convs.size(), messages};
}

// Unlike history_export, this applies no age cutoff of its own and seals under the secret the
// caller supplies.
std::expected<Bytes, BackupError> Client::backup_export(const BackupSecret& secret) const {
  auto snap = backup::snapshot(*store_);
  if (!snap) return std::unexpected(snap.error());
  return backup::seal(snap->view(), secret);
}

}  // namespace wxr
