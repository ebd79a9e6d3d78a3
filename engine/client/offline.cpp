// Offline mailboxes at the client: choosing holders, depositing sealed envelopes
// for unreachable contacts, retransmitting and giving up deposits, fetching what
// contacts left, and acting on the holders' replies.
#include "client/offline.h"

#include <algorithm>
#include <limits>

#include "base/time_units.h"
#include "client/client.h"
#include "client/store_keys.h"
#include "keys/blake3.h"

namespace wxr {

namespace k = client::keys;
namespace mail = client::mail;
using client::Id16;
using client::Id32;
using client::MailMark;
using client::Offline;
using mailbox::BoxKeys;
using mailbox::MbMsg;

namespace {

std::uint64_t week_of(std::uint64_t now) { return now / mailbox::kWeekUs; }

// A seal record: a flag (1 when it belongs to an outbox item), the unix second it
// was made, a tag of the seal key it was made under, then the sealed bytes.
constexpr std::size_t kSealHead = 1 + 8 + 16;

ByteArray<16> seal_tag(const BoxKeys& keys, const Id16& item) {
  const ByteArray<32> h = blake3::keyed_hash(keys.seal_key, item);
  ByteArray<16> tag{};
  std::copy_n(h.begin(), tag.size(), tag.begin());
  return tag;
}

std::uint64_t be64(ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

}  // namespace

namespace client {

std::string holder_text(const SocketAddr& a) {
  SocketAddr plain = a.unmapped();
  plain.scope_id = 0;
  plain.flowinfo = 0;
  return plain.to_string();
}

ByteArray<32> holder_score(const mailbox::BoxId& box, const SocketAddr& a) {
  return blake3::keyed_hash(box, as_bytes(std::string_view(holder_text(a))));
}

}  // namespace client

// ---- Holders and the gate ----

std::vector<SocketAddr> Offline::mb_holders(std::uint64_t now, const mailbox::BoxId& box,
                                            const std::optional<SocketAddr>& explicit_holder,
                                            std::size_t max, bool exclude) const {
  std::vector<SocketAddr> out;
  const auto add = [&](const SocketAddr& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (explicit_holder) add(*explicit_holder);
  if (!exclude && ctx_.config().relay) add(*ctx_.config().relay);
  std::vector<std::pair<ByteArray<32>, SocketAddr>> ranked;
  for (const SocketAddr& a : ctx_.client().dht().relays(now))
    ranked.emplace_back(client::holder_score(box, a), a);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [score, a] : ranked) {
    if (out.size() >= max) break;
    add(a);
  }
  if (out.size() > max) out.resize(max);
  return out;
}

bool Offline::mail_gate_open() const {
  return !(ctx_.config().ip_protect && !ctx_.node().my_relay() &&
           !ctx_.client().reach().mainline_allowed());
}

std::uint64_t Offline::mail_time(std::uint64_t now) const {
  const auto secs = static_cast<std::int64_t>(now / kSecond);
  std::int64_t t = 0;
  if (__builtin_add_overflow(secs, t_.mb_clock_offset, &t)) {
    t = t_.mb_clock_offset > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

Id32 Offline::draw_id32() {
  Id32 id{};
  ctx_.random(id);
  return id;
}

MbMsg Offline::with_cookie(const SocketAddr& holder, MbMsg msg) const {
  const auto c = t_.mb_cookies.find(holder);
  if (c == t_.mb_cookies.end()) return msg;
  if (auto* d = std::get_if<mailbox::Deposit>(&msg.body)) {
    return MbMsg{mailbox::DepositWithCookie{d->box_id, std::move(d->item), c->second}};
  }
  if (auto* d = std::get_if<mailbox::DepositWithCookie>(&msg.body)) d->cookie = c->second;
  if (auto* f = std::get_if<mailbox::Fetch>(&msg.body)) f->cookie = c->second;
  return msg;
}

// ---- Depositing ----

std::optional<Bytes> Offline::mail_sealed(std::uint64_t now, const Id32& peer, const Id16& item,
                                          ByteView envelope, const BoxKeys& keys, bool marked) {
  // The item key depends only on the seal key and the item id, and the nonce is
  // zero: sealing another plaintext under the same id would reuse the key stream.
  // The first sealing is kept and sent again as it is.
  const std::string key = k::mail_seal(peer, item);
  const ByteArray<16> tag = seal_tag(keys, item);
  if (const auto rec = ctx_.store().get(key); rec && rec->size() >= kSealHead) {
    if (std::equal(tag.begin(), tag.end(), rec->begin() + 9)) {
      return Bytes(rec->begin() + kSealHead, rec->end());
    }
  }
  const Bytes payload = ctx_.client().ratchet_seal(peer, Bytes(envelope.begin(), envelope.end()));
  Bytes sealed = BoxKeys::seal(keys, item, payload);
  wire::Writer w;
  w.put_u8(marked ? 1 : 0).put_u64(now / kSecond).put(tag).put(sealed);
  // Without the record a later deposit would seal again: refuse rather than risk it.
  if (!ctx_.store().put(key, std::move(w).finish())) return std::nullopt;
  return sealed;
}

void Offline::deposit_mail(std::uint64_t now, const Id32& peer, const Id16& item, ByteView envelope,
                           const std::optional<MailMark>& mark) {
  if (!mail_gate_open()) return;
  const client::Contact* contact = ctx_.client().find_contact(peer);
  if (contact == nullptr || contact->revoked) return;
  if (envelope.size() > mail::kMaxEnvelope) return;
  std::optional<SocketAddr> announced;
  if (const auto r = ctx_.client().peer_relay(peer)) announced = *r;
  // No holder can come of it: spare the key derivation (every pass retries).
  if (!announced && ctx_.client().dht().relays(now).empty()) return;
  const BoxKeys keys = BoxKeys::derive_epoch(contact->secret, ctx_.id(), peer, week_of(now));
  const std::vector<SocketAddr> holders =
      mb_holders(now, keys.box_id, announced, mail::kDepositHolders, true);
  if (holders.empty()) return;
  std::optional<Bytes> sealed = mail_sealed(now, peer, item, envelope, keys, mark.has_value());
  if (!sealed) return;
  const MbMsg msg{mailbox::Deposit{
      keys.box_id, mailbox::Item{item, now / kSecond + mail::kItemLife, std::move(*sealed)}}};
  if (mark) t_.deposited.insert(*mark);
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Id32 request = draw_id32();
    MbMsg out = with_cookie(holders[i], msg);
    ctx_.node().mailbox_send(holders[i], request, out);
    t_.mb_inflight.insert_or_assign(
        request, client::MbInflight{holders[i], std::move(out), now + mail::kFirstRetry, 1,
                                    i == 0 ? mark : std::nullopt});
  }
  const std::optional<Bytes> token = ctx_.store().get(k::key(k::kPeerToken, peer));
  if (!token) return;
  const auto last = t_.mb_last_wakes.find(peer);
  if (last == t_.mb_last_wakes.end() || last->second == 0 ||
      now >= last->second + mail::kWakeSpacing) {
    t_.mb_last_wakes[peer] = now;
    ctx_.queue(ClientEvent::Wake{peer, *token});
  }
}

void Offline::retransmit_deposits(std::uint64_t now) {
  std::vector<Id32> due;
  for (const auto& [request, d] : t_.mb_inflight) {
    if (d.deadline <= now) due.push_back(request);
  }
  if (due.empty()) return;
  const bool open = mail_gate_open();
  for (const Id32& request : due) {
    const auto it = t_.mb_inflight.find(request);
    if (it == t_.mb_inflight.end()) continue;
    client::MbInflight& d = it->second;
    if (d.attempts >= mail::kMaxSends) {
      if (d.mark) t_.deposited.erase(*d.mark);
      t_.mb_inflight.erase(it);
      continue;
    }
    if (!open) {
      d.deadline = now + mail::kFirstRetry;
      continue;
    }
    ++d.attempts;
    d.deadline = now + (mail::kFirstRetry << std::min<std::uint32_t>(d.attempts, 5));
    ctx_.node().mailbox_send(d.holder, request, d.message);
  }
}

void Offline::deposit_connected(std::uint64_t now) {
  std::vector<Id32> peers;
  for (const auto& [peer, c] : ctx_.client().contacts()) peers.push_back(peer);
  for (const Id32& peer : peers) {
    if (!ctx_.client().is_connected(peer)) {
      // Deposits while it is unreachable; over an onion route its items are sent
      // (the timer pass flushes only connected peers).
      ctx_.client().flush_outbox(now, peer);
      continue;
    }
    for (const MessageId& mid : ctx_.outbox().owed_to(peer)) {
      const MailMark pair{mid, peer};
      std::uint64_t& since = t_.mb_pending_since.try_emplace(pair, now).first->second;
      const OutItem* item = ctx_.outbox().find(mid, peer);
      if (!item || now < since + mail::kConnectedDelay || t_.deposited.contains(pair)) continue;
      deposit_mail(now, peer, mid, item->envelope, pair);
      if (!t_.deposited.contains(pair)) t_.mb_pending_since[pair] = now;
    }
  }
  std::erase_if(t_.mb_pending_since, [&](const auto& e) {
    const OutItem* item = ctx_.outbox().find(e.first.first, e.first.second);
    return !item || (item->state != OutState::Queued && item->state != OutState::Sent);
  });
  if (now >= t_.mb_next_sweep) {
    t_.mb_next_sweep = now + mail::kSealSweep;
    sweep_seals(now);
  }
}

void Offline::sweep_seals(std::uint64_t now) {
  const std::size_t peer_end = k::kMailSeal.size() + 64;
  for (const std::string& key : ctx_.store().keys(k::kMailSeal)) {
    const std::optional<Bytes> rec = ctx_.store().get(key);
    const auto peer = client::bytes_from_hex<32>(std::string_view(key).substr(
        k::kMailSeal.size(), std::min<std::size_t>(64, key.size() - k::kMailSeal.size())));
    const auto item = key.size() == peer_end + 33 && key[peer_end] == '/'
                          ? client::bytes_from_hex<16>(std::string_view(key).substr(peer_end + 1))
                          : std::nullopt;
    bool drop = !rec || rec->size() < kSealHead || !peer || !item;
    if (!drop && (*rec)[0] == 1) {
      const OutItem* out = ctx_.outbox().find(*item, *peer);
      drop = !out || (out->state != OutState::Queued && out->state != OutState::Sent);
    } else if (!drop) {
      drop = now / kSecond >= be64(*rec, 1) + mail::kItemLife;
    }
    if (drop) (void)ctx_.store().del(key);
  }
}

// ---- Fetching ----

void Offline::fetch_mail_now(std::uint64_t now) {
  t_.mb_next_fetch = std::min(t_.mb_next_fetch, now);
}

void Offline::send_fetch(std::uint64_t now, const SocketAddr& holder, const Id32& peer,
                         std::uint64_t epoch, const MbMsg& fetch) {
  const Id32 request = draw_id32();
  t_.mb_fetches.insert_or_assign(request, client::MbFetch{peer, epoch, now});
  ctx_.node().mailbox_send(holder, request, with_cookie(holder, fetch));
}

void Offline::fetch_mail(std::uint64_t now) {
  if (now < t_.mb_next_fetch) return;
  if ((!ctx_.config().relay && ctx_.client().dht().relays(now).empty()) || !mail_gate_open())
    return;
  const std::uint64_t interval = ctx_.client().power().foreground ? ctx_.config().mail_fetch_fg_us
                                                                  : ctx_.config().mail_fetch_bg_us;
  t_.mb_next_fetch = now + (interval == 0 ? 1 : interval);
  auto& reg = t_.mb_fetches;
  if (reg.size() >= mail::kPruneRegistryAt) {
    std::erase_if(reg, [&](const auto& e) { return now >= e.second.sent + mail::kRegistryAge; });
    if (reg.size() >= mail::kClearRegistryAt) reg.clear();
  }
  const std::uint64_t week = week_of(now);
  const std::uint64_t epochs[] = {week + 1, week, week == 0 ? 0 : week - 1};
  for (const auto& [peer, contact] : ctx_.client().contacts()) {
    if (contact.revoked || ctx_.client().is_connected(peer)) continue;
    for (const std::uint64_t epoch : epochs) {
      const BoxKeys keys = BoxKeys::derive_epoch(contact.secret, peer, ctx_.id(), epoch);
      const MbMsg fetch = BoxKeys::fetch_req(keys.fetch_key, mail_time(now), mail::kFetchItems);
      for (const SocketAddr& h :
           mb_holders(now, keys.box_id, std::nullopt, mail::kFetchHolders, false)) {
        send_fetch(now, h, peer, epoch, fetch);
      }
    }
  }
}

// ---- Replies ----

void Offline::on_mailbox_reply(std::uint64_t now, const SocketAddr& holder, const MbMsg& reply,
                               const Id32& request) {
  if (const auto* r = std::get_if<mailbox::DepositReply>(&reply.body)) {
    const auto it = t_.mb_inflight.find(request);
    if (it == t_.mb_inflight.end()) return;
    const std::optional<MailMark> mark = it->second.mark;
    t_.mb_inflight.erase(it);
    if (r->status == mailbox::DepositStatus::Stored && mark) {
      (void)ctx_.client().advance_out(mark->first, mark->second, OutState::Sent);
    }
  } else if (const auto* items = std::get_if<mailbox::Items>(&reply.body)) {
    on_items(now, holder, *items, request);
  } else if (const auto* c = std::get_if<mailbox::CookieMsg>(&reply.body)) {
    on_mail_cookie(now, holder, c->cookie, request);
  } else if (const auto* clock = std::get_if<mailbox::Clock>(&reply.body)) {
    on_mail_clock(now, clock->time, request);
  }
}

void Offline::on_items(std::uint64_t now, const SocketAddr& holder, const mailbox::Items& items,
                       const Id32& request) {
  const auto reg = t_.mb_fetches.find(request);
  if (reg == t_.mb_fetches.end()) return;
  const client::MbFetch f = reg->second;
  t_.mb_fetches.erase(reg);
  const client::Contact* contact = ctx_.client().find_contact(f.peer);
  if (contact == nullptr) return;
  const BoxKeys keys = BoxKeys::derive_epoch(contact->secret, f.peer, ctx_.id(), f.epoch);
  std::vector<mailbox::ItemId> acks;
  std::uint32_t count = 0;
  for (const mailbox::Item& item : items.items) {
    acks.push_back(item.id);
    const std::optional<Bytes> plain = BoxKeys::open(keys, item.id, item.sealed);
    if (!plain) continue;
    const auto env = Envelope::decode(*plain);
    if (!env) continue;
    const std::uint8_t kind = env->tag();
    ctx_.client().on_envelope(now, f.peer, *env);
    if (kind == envelope::kind::kChat || kind == envelope::kind::kGroupGossip) ++count;
  }
  if (items.items.empty()) return;
  const std::uint64_t time = mail_time(now);
  if (const auto ack = BoxKeys::ack_req(keys.fetch_key, time, acks)) {
    ctx_.node().mailbox_send(holder, draw_id32(), *ack);
  }
  if (count > 0) ctx_.queue(ClientEvent::Mailbox{count});
  if (items.items.size() >= mail::kRefetchAt) {
    send_fetch(now, holder, f.peer, f.epoch,
               BoxKeys::fetch_req(keys.fetch_key, time, mail::kFetchItems));
  }
}

bool Offline::note_cookie(const SocketAddr& holder, const mailbox::Cookie16& cookie) {
  if (const auto it = t_.mb_cookies.find(holder); it != t_.mb_cookies.end() && it->second == cookie)
    return false;
  if (t_.mb_cookies.size() >= mail::kMaxCookies) t_.mb_cookies.clear();
  t_.mb_cookies[holder] = cookie;
  return true;
}

void Offline::on_mail_cookie(std::uint64_t now, const SocketAddr& holder,
                             const mailbox::Cookie16& cookie, const Id32& request) {
  if (const auto it = t_.mb_inflight.find(request); it != t_.mb_inflight.end()) {
    const bool changed = note_cookie(holder, cookie);
    client::MbInflight& d = it->second;
    if (!changed && std::holds_alternative<mailbox::DepositWithCookie>(d.message.body)) return;
    d.message = with_cookie(holder, std::move(d.message));
    ctx_.node().mailbox_send(holder, request, d.message);
    return;
  }
  const auto reg = t_.mb_fetches.find(request);
  if (reg == t_.mb_fetches.end() || !note_cookie(holder, cookie)) return;
  const client::Contact* contact = ctx_.client().find_contact(reg->second.peer);
  if (contact == nullptr) return;
  const BoxKeys keys =
      BoxKeys::derive_epoch(contact->secret, reg->second.peer, ctx_.id(), reg->second.epoch);
  ctx_.node().mailbox_send(
      holder, request,
      with_cookie(holder, BoxKeys::fetch_req(keys.fetch_key, mail_time(now), mail::kFetchItems)));
}

void Offline::on_mail_clock(std::uint64_t now, std::uint64_t holder_time, const Id32& request) {
  if (!t_.mb_fetches.contains(request)) return;
  const auto theirs = static_cast<std::int64_t>(
      std::min<std::uint64_t>(holder_time, std::numeric_limits<std::int64_t>::max()));
  const std::int64_t offset = theirs - static_cast<std::int64_t>(now / kSecond);
  if (offset < -mail::kMaxOffset || offset > mail::kMaxOffset) return;
  if (offset == t_.mb_clock_offset) return;
  t_.mb_clock_offset = offset;
  t_.mb_next_fetch = now;
}

// ---- The next deadline ----

std::optional<std::uint64_t> Offline::deadline() const {
  std::optional<std::uint64_t> t;
  const auto lower = [&](std::uint64_t v) { t = t ? std::min(*t, v) : v; };
  for (const auto& [request, d] : t_.mb_inflight) lower(d.deadline);
  // Only the entries of connected peers: those of others wait for the peer to
  // connect again, and counting them would leave a deadline in the past for good.
  for (const auto& [pair, since] : t_.mb_pending_since) {
    if (!t_.deposited.contains(pair) && ctx_.client().is_connected(pair.second)) {
      lower(since + mail::kConnectedDelay);
    }
  }
  // A closed gate skips the fetch and keeps its time: not a deadline then.
  if (ctx_.config().relay && !ctx_.client().contacts().empty() && mail_gate_open())
    lower(t_.mb_next_fetch);
  return t;
}

}  // namespace wxr
