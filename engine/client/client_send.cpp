// The outgoing message path: logging and queuing a user's message, the outbox
// pump, and the small sends other modules use for one envelope.
#include <algorithm>
#include <map>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"
#include "keys/blake3.h"
#include "messaging/framing.h"
#include "messaging/log.h"

namespace wxr {

namespace k = client::keys;
using client::Id16;
using client::Id32;

namespace {

constexpr std::uint64_t kSealedStream = 0;
// The own-device copy kind of a saved message (the receiving side's on_sync_saved).
constexpr std::uint8_t kSyncSaved = 4;

bool sealable(std::uint8_t kind) {
  switch (kind) {
    case envelope::kind::kChat:
    case envelope::kind::kDelivered:
    case envelope::kind::kRead:
    case envelope::kind::kFileOffer:
    case envelope::kind::kPushToken:
    case envelope::kind::kOwnSync:
      return true;
    default:
      return false;
  }
}

std::uint8_t kind_of(ByteView encoded) { return encoded.size() < 2 ? 0 : encoded[1]; }

// Appends an own message to the log with the next counter and now in milliseconds;
// the caller persists the entry it answers.
Entry append_own(ConversationLog& log, const MessageId& mid, const Id32& author, ByteView body,
                 std::uint64_t now) {
  const std::uint64_t counter = std::min(log.last_counter() + 1, ConversationLog::kMaxCounter);
  Entry entry{Bytes(body.begin(), body.end()), mid, author, counter, now / kMillisecond};
  (void)log.append(entry);
  return entry;
}

// The conversation and counter of a chat envelope.
std::optional<std::pair<ConvId, std::uint64_t>> chat_place(ByteView encoded) {
  if (kind_of(encoded) != envelope::kind::kChat) return std::nullopt;
  const auto env = Envelope::decode(encoded);
  if (!env) return std::nullopt;
  const auto* chat = env->get<envelope::Chat>();
  if (!chat) return std::nullopt;
  return std::pair{chat->conv, chat->counter};
}

// Puts chat envelopes in the order they were written (their counters) ahead of
// the rest: items due together (after a reconnection, all of them) would
// otherwise leave in the outbox's key order, which is random, and be shown out of
// order at the other side.
void in_sent_order(std::vector<Bytes>& due) {
  if (due.size() < 2) return;
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(due.size());
  for (std::size_t i = 0; i < due.size(); ++i) {
    const auto place = chat_place(due[i]);
    order.emplace_back(place ? place->second : UINT64_MAX, i);
  }
  std::stable_sort(order.begin(), order.end());
  std::vector<Bytes> sorted;
  sorted.reserve(due.size());
  for (const auto& [counter, i] : order) sorted.push_back(std::move(due[i]));
  due = std::move(sorted);
}

// Whether a chat message about to leave would pass an earlier one of its
// conversation that still waits for its retry and was last sent before since
// (the start of the connection and ratchet session in use). Items tried more
// often wait longer: after a session the peer could not read (a restart), the
// later messages, tried less often, would otherwise come due first and be shown
// first. One sent since then is ahead in the same stream and is not passed.
bool overtakes(const Outbox& outbox, const Id32& peer, std::uint64_t now, std::uint64_t since,
               const std::vector<Bytes>& due) {
  std::map<ConvId, std::uint64_t> first;
  for (const Bytes& env : due) {
    if (const auto place = chat_place(env)) {
      const auto [it, added] = first.try_emplace(place->first, place->second);
      if (!added) it->second = std::min(it->second, place->second);
    }
  }
  if (first.empty()) return false;
  for (const MessageId& mid : outbox.owed_to(peer)) {
    const OutItem* item = outbox.find(mid, peer);
    if (!item || item->next_attempt <= now || item->last_sent >= since) continue;
    const auto place = chat_place(item->envelope);
    if (!place) continue;
    const auto it = first.find(place->first);
    if (it != first.end() && place->second < it->second) return true;
  }
  return false;
}

}  // namespace

namespace client {

Id16 receipt_id(std::string_view label, const MessageId& id) {
  return derived_id16("wxr/v1/receipt-id", as_bytes(label), id);
}

bool is_sealable(std::uint8_t kind) { return sealable(kind); }

}  // namespace client

// ---- Sending a message ----

std::optional<MessageId> Client::send_message(std::uint64_t now, const ConvId& conv,
                                              ByteView body) {
  if (own_account().self_revoked()) return std::nullopt;
  // Every record of the message (log entry, outbox items, ratchet state, own-device
  // copies) lands together and is durable before the answer, and before any of
  // its datagrams leave: the network task sends them after this job.
  WriteGroup group(*store_);
  if (const auto saved = saved_conv(); saved && *saved == conv) {
    MessageId mid{};
    random_(mid);
    const Entry entry = append_own(t_.logs[conv], mid, id(), body, now);
    persist_entry(conv, {}, entry);
    t_.out_states[mid] = OutState::Sent;
    const std::uint8_t sent[] = {0x01};
    (void)store_->put(k::key(k::kOutState, mid), sent);
    // The other own devices keep the same saved messages.
    own_sync_queue(now, kSyncSaved, conv, Id32{}, mid, id(), entry.counter, entry.time_ms,
                   entry.body, std::nullopt);
    return mid;
  }
  if (groups().holds(conv)) return groups().send_group_message(now, conv, body);
  if (auto own = send_through_own_device(now, conv, body)) return own;
  MessageId mid{};
  random_(mid);
  return send_to_contact(now, conv, mid, body);
}

// A conversation synchronised from a sibling device (its two members are that
// device and its contact): the sibling is asked to send on this device's behalf.
std::optional<MessageId> Client::send_through_own_device(std::uint64_t now, const ConvId& conv,
                                                         ByteView body) {
  const auto it = t_.logs.find(conv);
  if (it == t_.logs.end()) return std::nullopt;
  ConversationLog& log = it->second;
  const std::vector<Id32> members = log.members();
  if (members.size() != 2 || std::find(members.begin(), members.end(), id()) != members.end()) {
    return std::nullopt;
  }
  const bool first_own = is_own_device(members[0]);
  if (!first_own && !is_own_device(members[1])) return std::nullopt;
  const Id32 sibling = first_own ? members[0] : members[1];
  const Id32 contact = first_own ? members[1] : members[0];
  MessageId mid{};
  random_(mid);
  const Entry entry = append_own(log, mid, id(), body, now);
  persist_entry(conv, members, entry);
  t_.out_states[mid] = OutState::Queued;
  const client::Id16 rid = client::receipt_id("own-send", mid);
  const Bytes copy = Envelope::encode(Envelope{envelope::OwnSync{
      rid, 2, conv, contact, mid, id(), entry.counter, entry.time_ms, entry.body}});
  (void)outbox_.enqueue(*store_, rid, sibling, copy);
  flush_outbox(now, sibling);
  return mid;
}

std::optional<MessageId> Client::send_to_contact(std::uint64_t now, const ConvId& conv,
                                                 const MessageId& mid, ByteView body) {
  const auto it = t_.logs.find(conv);
  if (it == t_.logs.end()) return std::nullopt;
  ConversationLog& log = it->second;
  const std::vector<Id32> members = log.members();
  const auto others = [&](auto pred) {
    return std::any_of(members.begin(), members.end(),
                       [&](const Id32& m) { return m != id() && pred(m); });
  };
  if (others([&](const Id32& m) { return key_changed(m); })) return std::nullopt;
  if (others([&](const Id32& m) { return is_quarantined(m); })) return std::nullopt;
  // Sending skips blocked peers: refuse rather than queue what would never leave.
  if (others([&](const Id32& m) { return is_blocked(m); })) return std::nullopt;
  const Entry entry = append_own(log, mid, id(), body, now);
  const Bytes encoded = Envelope::encode(
      Envelope{envelope::Chat{conv, mid, entry.counter, entry.time_ms, members, entry.body}});
  persist_entry(conv, members, entry);
  std::optional<Id32> first;
  for (const Id32& m : members) {
    if (m == id()) continue;
    if (!first) first = m;
    (void)outbox_.enqueue(*store_, mid, m, encoded);
    flush_outbox(now, m);
  }
  if (first) own_sync_sent(now, conv, *first, entry, std::nullopt);
  return mid;
}

void Client::persist_entry(const ConvId& conv, const std::vector<Id32>& members,
                           const Entry& entry) {
  const bool stored = store_->put(log_key(conv, entry.sender, entry.message_id),
                                 log_record(conv, members, entry))
                          .has_value();
  // Once the record is written its body can be read back: the log need not hold it.
  if (ConversationLog* log = find_log(conv); stored && log) {
    log->mark_stored(conv, entry.message_id, entry.sender);
  }
}

std::optional<ConvId> Client::saved_conv() const {
  if (!own_list_) return std::nullopt;
  return crypto::hkdf<16>("wxr/v1/saved", own_list_->root_ed, "conv").array();
}

// ---- The outbox pump ----

void Client::flush_outbox(std::uint64_t now, const Id32& peer) {
  // A blocked peer gets nothing; its items wait without counting attempts.
  if (is_blocked(peer)) return;
  ConnEntry* conn = conn_for(peer);
  if (!conn && (onion_.mode() == onion::Mode::Off || !has_onion_route(peer))) {
    // Unreachable: the items wait for a route rather than for their backoff, so
    // no retry time of a peer the timer pass does not flush stays in the past.
    outbox_.reset_backoff(peer);
    deposit_pending(now, peer);
    return;
  }
  // Items that reach their last send inside due() become failed there; report them.
  std::vector<MessageId> failed;
  std::vector<Bytes> due = outbox_.due(*store_, peer, now, &failed);
  // Without a connection (onion) no stream keeps the order: every wait counts.
  std::uint64_t since = UINT64_MAX;
  if (conn) {
    const auto idx = t_.connection_index.find(peer);
    const auto st = idx == t_.connection_index.end() ? t_.conn_states.end()
                                                     : t_.conn_states.find(idx->second);
    if (st != t_.conn_states.end()) since = st->second.sending_since;
  }
  if (overtakes(outbox_, peer, now, since, due)) {
    // Every item of the peer leaves now (those just taken once more, counted
    // twice), so the earlier ones go ahead again and share one retry time.
    outbox_.reset_backoff(peer);
    due = outbox_.due(*store_, peer, now, &failed);
  }
  in_sent_order(due);
  for (const MessageId& mid : failed) {
    queue(ClientEvent::Status{mid, peer, static_cast<std::uint8_t>(OutState::Failed)});
  }
  for (const Bytes& env : due) {
    const Bytes sealed = ratchet_seal(peer, env);
    if (onion_send(peer, kind_of(env), sealed)) continue;
    (void)send_on_conn(peer, sealed);
  }
  send_held_receipts(peer);
}

bool Client::send_envelope(const Id32& peer, const Envelope& envelope) {
  return send_encoded(peer, Envelope::encode(envelope));
}

bool Client::send_encoded(const Id32& peer, const Bytes& encoded) {
  const Bytes sealed = ratchet_seal(peer, encoded);
  if (onion_send(peer, kind_of(encoded), sealed)) return true;
  return send_on_conn(peer, sealed);
}

void Client::send_or_deposit(const Id32& peer, const Id16& deposit_id, const Envelope& envelope) {
  const Bytes encoded = Envelope::encode(envelope);
  if (send_receipt(peer, deposit_id, encoded)) return;
  // The peer may fetch its mailbox only much later (or no holder is near): the
  // receipt also waits for the next connection, whichever comes first.
  hold_receipt(peer, deposit_id, encoded);
  std::uint64_t now = std::max(now_, last_input_);
  if (now == 0) now = client::unix_now() * 1'000'000;
  offline().deposit_mail(now, peer, deposit_id, encoded, std::nullopt);
}

void Client::hold_receipt(const Id32& peer, const Id16& deposit_id, const Bytes& encoded,
                          bool stored) {
  auto& held = t_.held_receipts[peer];
  const auto same =
      std::find_if(held.begin(), held.end(), [&](const auto& r) { return r.first == deposit_id; });
  if (same != held.end()) return;
  // A peer away for long costs bounded memory; the mailbox still carries the oldest.
  if (held.size() >= client::kMaxHeldReceipts) {
    (void)store_->del(k::held_receipt(peer, held.front().first));
    held.pop_front();
  }
  held.emplace_back(deposit_id, encoded);
  if (stored) return;
  // The record keeps the order: a big-endian place, then the receipt's envelope.
  Bytes record(8);
  const std::uint64_t seq = t_.held_receipt_seq++;
  for (std::size_t i = 0; i < 8; ++i) record[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  record.insert(record.end(), encoded.begin(), encoded.end());
  (void)store_->put(k::held_receipt(peer, deposit_id), record);
}

void Client::send_held_receipts(const Id32& peer) {
  const auto it = t_.held_receipts.find(peer);
  if (it == t_.held_receipts.end()) return;
  // Dropping the records of many receipts costs one flush.
  WriteGroup group(*store_);
  auto& held = it->second;
  while (!held.empty() && send_receipt(peer, held.front().first, held.front().second, true)) {
    held.pop_front();
  }
  if (held.empty()) t_.held_receipts.erase(it);
}

bool Client::send_receipt(const Id32& peer, const Id16& deposit_id, const Bytes& encoded,
                          bool stored) {
  if (!send_encoded(peer, encoded)) return false;
  const auto idx = t_.connection_index.find(peer);
  const auto st = idx == t_.connection_index.end() ? t_.conn_states.end()
                                                   : t_.conn_states.find(idx->second);
  if (st != t_.conn_states.end() && !st->second.unheard.heard) {
    auto& sent = st->second.unheard.receipts;
    if (sent.size() < client::kMaxHeldReceipts) {
      sent.push_back(client::SentReceipt{deposit_id, encoded, stored});
      return true;
    }
  }
  if (stored) (void)store_->del(k::held_receipt(peer, deposit_id));
  return true;
}

void Client::rehold_unheard(std::uint64_t conn) {
  const auto st = t_.conn_states.find(conn);
  if (st == t_.conn_states.end()) return;
  if (st->second.unheard.receipts.empty()) return;
  WriteGroup group(*store_);
  for (const client::SentReceipt& r : st->second.unheard.receipts) {
    hold_receipt(st->second.peer, r.id, r.encoded, r.stored);
  }
  st->second.unheard.receipts.clear();
}

void Client::unheard_confirmed(std::uint64_t conn) {
  const auto st = t_.conn_states.find(conn);
  if (st == t_.conn_states.end() || st->second.unheard.heard) return;
  for (const client::SentReceipt& r : st->second.unheard.receipts) {
    if (r.stored) (void)store_->del(k::held_receipt(st->second.peer, r.id));
  }
  st->second.unheard = client::Unheard{true, {}};
}

bool Client::send_on_conn(const Id32& peer, ByteView bytes) {
  ConnEntry* conn = conn_for(peer);
  if (!conn) return false;
  auto framed = Framer::frame(bytes);
  if (!framed) return false;
  conn->conn.stream_send(kSealedStream, *framed);
  return true;
}

void Client::deposit_pending(std::uint64_t now, const Id32& peer) {
  for (const MessageId& mid : outbox_.owed_to(peer)) {
    const client::MailMark pair{mid, peer};
    const OutItem* item = outbox_.find(mid, peer);
    if (item && !offline().deposited(pair)) {
      offline().deposit_mail(now, peer, mid, item->envelope, pair);
    }
  }
}

Bytes Client::ratchet_seal(const Id32& peer, Bytes encoded) {
  if (!sealable(kind_of(encoded))) return encoded;
  std::optional<Bytes> ct = ratchets_.seal(*store_, peer, encoded);
  if (!ct) return encoded;
  return Envelope::encode(Envelope{envelope::Sealed{std::move(*ct)}});
}

bool Client::advance_out(const MessageId& mid, const Id32& peer, OutState state) {
  if (!outbox_.advance(*store_, mid, peer, state)) return false;
  queue(ClientEvent::Status{mid, peer, static_cast<std::uint8_t>(state)});
  return true;
}

std::uint8_t Client::message_state(const MessageId& mid) const {
  if (const auto s = outbox_.summary(*store_, mid)) return static_cast<std::uint8_t>(*s);
  if (const auto o = t_.out_states.find(mid); o != t_.out_states.end()) {
    return static_cast<std::uint8_t>(o->second);
  }
  return 255;
}

}  // namespace wxr
