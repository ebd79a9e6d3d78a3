// Envelope dispatch: the one entry for every envelope a peer delivers, filtered by
// sender and acted on by kind.
#include <algorithm>

#include "client/client.h"
#include "client/store_keys.h"
#include "messaging/log.h"

namespace wxr {

namespace k = client::keys;
using client::Id32;

namespace {

// Joins several lambdas into one visitor by inheriting their call operators. A lambda that names
// the exact type is preferred over the generic one, so the catch-all in on_envelope receives only
// the kinds that have no handler of their own.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Both ends compare the same two identities, so for two different ones they agree on which is
// smaller. The prekey exchange uses this to give each side one role.
bool lt(const Id32& a, const Id32& b) { return a < b; }

}  // namespace

// Can run inside itself: on_sealed decodes an inner envelope and passes it back here, where the
// sender checks and the dispatch by kind apply again.
void Client::on_envelope(std::uint64_t now, const Id32& sender, const Envelope& env) {
  // Kept on the client because several handlers below, on_prekey_request among them, are given no
  // time.
  now_ = now;
  // Only revoked contacts and blocked senders stop here. A sender that is no contact passes, so a
  // handler that needs one has to check for itself.
  if (const auto c = t_.contacts.find(sender);
      (c != t_.contacts.end() && c->second.revoked) || is_blocked(sender)) {
    return;
  }
  // What one envelope changes (ratchet state, the log entry, receipts, own-device
  // copies) lands together: a crash keeps all of it or none.
  WriteGroup group(*store_);
  std::visit(
      Overload{
          [&](const envelope::Chat& chat) { on_chat(now, sender, chat); },
          [&](const envelope::Delivered& d) {
            // The state is advanced for a receipt from an own device too; just the copy to the
            // other own devices is left out then. A receipt that advances nothing is not passed
            // on.
            if (advance_out(d.message_id, sender, OutState::Delivered) && !is_own_device(sender)) {
              own_sync_state(now, d.message_id, 2);
            }
          },
          [&](const envelope::Read& r) {
            if (advance_out(r.message_id, sender, OutState::Read) && !is_own_device(sender)) {
              own_sync_state(now, r.message_id, 3);
            }
          },
          [&](const envelope::FileOffer& f) {
            (void)send_envelope(sender, Envelope{envelope::Delivered{f.message_id}});
            // The envelope is const and the event needs a manifest of its own, hence the clone.
            queue(ClientEvent::FileOffered{f.conv, sender, f.manifest.clone(), f.name});
          },
          [&](const envelope::Hello& h) { on_hello_envelope(now, sender, h); },
          [&](const envelope::PushToken& p) {
            // A peer whose request is still open cannot set or clear its stored token.
            if (is_quarantined(sender)) return;
            const std::string key = k::key(k::kPeerToken, sender);
            if (p.token.empty()) {
              (void)store_->del(key);
            } else {
              (void)store_->put(key, p.token);
            }
          },
          [&](const envelope::PrekeyRequest& r) { on_prekey_request(sender, r); },
          [&](const envelope::Prekey& p) { on_prekey(now, sender, p); },
          [&](const envelope::Sealed& s) { on_sealed(now, sender, s); },
          [&](const envelope::ContactCheck& c) { contact_keys(sender, c.check); },
          [&](const envelope::InviteStatus& s) { on_invite_status(now, sender, s.status); },
          [&](const envelope::OnionAd& a) { on_onion_ad(sender, a); },
          [&](const envelope::OnionCell& c) { on_onion_cell(now, c.cell); },
          [&](const envelope::GroupInvite& g) { groups().on_group_invite(now, sender, g); },
          [&](const envelope::GroupKeyPackage& g) {
            groups().add_from_key_package(now, sender, g.conv, g.key_package);
          },
          [&](const envelope::GroupWelcome& g) {
            // Acknowledged before the join is tried, so the receipt tells that the welcome
            // arrived, not that the group was joined.
            acknowledge(sender, g.message_id);
            groups().join_from_welcome(now, g.conv, g.name, g.welcome);
          },
          [&](const envelope::GroupGossip& g) { groups().apply_group(now, sender, g.message); },
          [&](const envelope::DeviceListUpdate& u) { own_account().on_list_update(sender, u); },
          [&](const envelope::OwnSync& s) { on_history(now, sender, s); },
          [&](const envelope::ChunkRequest& r) { files().on_chunk_request(now, sender, r); },
          [&](const envelope::Chunk& c) { files().on_file_chunk(now, sender, c); },
          [&](const envelope::AvailRequest& r) { files().on_avail_request(sender, r); },
          [&](const envelope::Avail& a) { files().on_avail(now, sender, a); },
          [&](const envelope::LeavesRequest& r) { files().on_leaves_request(sender, r); },
          [&](const envelope::Leaves& l) { files().on_leaves(sender, l); },
          [&](const envelope::HoldOffer& o) { files().on_hold_offer(sender, o); },
          [&](const envelope::HoldRelease& r) { files().on_hold_release(sender, r); },
          // Groups, devices, history, invites, onion and file transfers come with
          // their issues.
          [&](const auto&) {},
      },
      env.body);
}

// Stores the announced addresses only when the hello has some and they differ from the known ones,
// then hands the rest to on_hello. An empty list keeps the earlier addresses.
void Client::on_hello_envelope(std::uint64_t now, const Id32& sender, const envelope::Hello& h) {
  const auto known = t_.announced_addrs.find(sender);
  if (!h.addrs.empty() && (known == t_.announced_addrs.end() || known->second != h.addrs)) {
    wire::Writer w;
    // A count byte leads the record, so three addresses are written as 0x03 followed by the three.
    w.put_u8(static_cast<std::uint8_t>(h.addrs.size()));
    for (const SocketAddr& a : h.addrs) addr::write_addr(w, a);
    (void)store_->put(k::key(k::kPeerAddrs, sender), std::move(w).finish());
    t_.announced_addrs[sender] = h.addrs;
  }
  on_hello(now, sender, h.name, h.relay, h.device_list);
}

// The answering half of the session setup: the smaller identity offers a prekey, and on_prekey on
// the other side starts the session with it.
void Client::on_prekey_request(const Id32& sender, const envelope::PrekeyRequest& r) {
  // The larger identity asks and the smaller answers: a request the other way would
  // start a second, competing session.
  if (!lt(id(), sender)) return;
  // A request that names the session already held here needs no new prekey. A zero id skips this
  // test and goes on to an offer.
  if (r.session_id != client::Id16{} && r.session_id == ratchets_.sid(sender)) return;
  const std::optional<Secret<32>> secret = ratchet_secret(sender);
  if (!secret) return;
  ratchet::PrekeyBundle b = ratchets_.offer_prekey(*store_, sender, *secret);
  (void)send_envelope(sender,
                      Envelope{envelope::Prekey{b.sid, b.dh_public, std::move(b.kem_public)}});
}

// The asking half, run by the larger identity only. A prekey for the session already held is
// ignored, so a repeated one does not restart it.
void Client::on_prekey(std::uint64_t now, const Id32& sender, const envelope::Prekey& p) {
  if (lt(id(), sender)) return;
  if (p.session_id == ratchets_.sid(sender)) return;
  const std::optional<Secret<32>> secret = ratchet_secret(sender);
  if (!secret) return;
  if (!ratchets_.initiate(*store_, id(), sender, *secret, p.session_id, p.pq_key, p.key)) return;
  // An empty sealed message shows the peer the new session. Its on_sealed opens it, sees the new
  // session, answers in kind and stops there, because the plaintext is shorter than two bytes.
  if (auto ct = ratchets_.seal(*store_, sender, {})) {
    (void)send_envelope(sender, Envelope{envelope::Sealed{std::move(*ct)}});
  }
  // What went out before was sealed for a session the peer no longer holds: all
  // of it goes again, in order, under the new one.
  if (const auto idx = t_.connection_index.find(sender); idx != t_.connection_index.end()) {
    if (const auto st = t_.conn_states.find(idx->second); st != t_.conn_states.end()) {
      st->second.sending_since = now;
    }
  }
  // The backoff is cleared before the flush, since items still waiting for their retry time would
  // otherwise be held back.
  outbox_.reset_backoff(sender);
  flush_outbox(now, sender);
}

// Opens the ciphertext, answers a new session with an empty sealed message, then dispatches what
// was inside. A message that does not open is dropped without a reply.
void Client::on_sealed(std::uint64_t now, const Id32& sender, const envelope::Sealed& s) {
  std::optional<ratchet::Opened> o = ratchets_.open(*store_, id(), sender, s.ciphertext);
  if (!o) return;
  if (o->new_session) {
    if (auto ct = ratchets_.seal(*store_, sender, {})) {
      (void)send_envelope(sender, Envelope{envelope::Sealed{std::move(*ct)}});
    }
  }
  // The second plaintext byte is the envelope kind, and only kinds that is_sealable accepts go on.
  // The length test comes first, as an empty message has no such byte.
  if (o->plaintext.size() < 2 || !client::is_sealable(o->plaintext[1])) return;
  auto inner = Envelope::decode(o->plaintext);
  if (inner) on_envelope(now, sender, *inner);
}

// Takes a message for the direct conversation with this sender, or for an existing log whose
// members are exactly the two of them. Conversations that groups hold or are joining are left
// alone.
void Client::on_chat(std::uint64_t now, const Id32& sender, const envelope::Chat& chat) {
  if (groups().held_or_joining(chat.conv)) return;
  const auto existing = t_.logs.find(chat.conv);
  if (chat.conv != client::direct_conv(id(), sender)) {
    if (existing == t_.logs.end()) return;
    const auto& m = existing->second.members();
    const bool pair =
        m.size() == 2 && ((m[0] == id() && m[1] == sender) || (m[0] == sender && m[1] == id()));
    if (!pair) return;
  }
  const std::vector<Id32> members{id(), sender};
  ConversationLog& log = t_.logs[chat.conv];
  // A log just created by the lookup above has no members, so they are set before the first
  // append.
  if (log.members().empty()) log.set_members(members);
  const Entry entry{chat.body, chat.message_id, sender, chat.counter, chat.time_ms};
  // An entry the log turns down is neither stored nor announced, yet it is still acknowledged
  // below, so a message sent again gets its receipt too.
  if (log.append(entry)) {
    persist_entry(chat.conv, members, entry);
    queue(ClientEvent::Message{chat.conv, sender, chat.message_id, chat.body});
    own_sync_sent(now, chat.conv, sender, entry, std::nullopt);
  }
  acknowledge(sender, chat.message_id);
  (void)now;
}

// The receipt's id is derived from the message's, so it can be traced to the message it answers.
void Client::acknowledge(const Id32& sender, const MessageId& mid) {
  send_or_deposit(sender, client::receipt_id("dlv", mid), Envelope{envelope::Delivered{mid}});
}

}  // namespace wxr
