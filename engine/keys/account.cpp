/*
 * Turns device lists into bytes and back, signs them with the two root keys, and applies changes
 * to the own account and to the held view of a contact. Signing, encoding and verifying share one
 * byte layout, so a decoded list yields the same signing bytes again. Account edits copies of the
 * id lists, passes them to resigned() and replaces list_ only on success; queued proposals take
 * the same path when tick() finds them due. Decoding checks no signature, so adopt() and both
 * entries of ContactView verify a list before storing it.
 */
#include "keys/account.h"

#include <algorithm>
#include <limits>

#include "keys/blake3.h"
#include "keys/pqsig.h"

namespace wxr::account {
namespace {

constexpr std::string_view kPendingIdLabel = "wxr/v1/pending-id";
// The 18 is the length of kDeviceListLabel and must change with it. The sum covers magic and both
// root keys, and serves as a lower bound in decode() and as part of the size reserved for signing.
constexpr std::size_t kRootsLen = 18 + 32 + crypto::kPqPublicLen;

bool contains(const std::vector<DeviceId>& ids, const DeviceId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// For membership tests against lists of up to 1,024 ids.
std::vector<DeviceId> sorted(std::vector<DeviceId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}
bool in_sorted(const std::vector<DeviceId>& ids, const DeviceId& id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

// The count takes two bytes, so a list must stay below 65,536 ids; resigned() caps them far lower.
// Ids are written in list order, which makes the order part of what is signed.
void write_ids(wire::Writer& w, const std::vector<DeviceId>& ids) {
  w.put_u16(static_cast<std::uint16_t>(ids.size()));
  for (const auto& id : ids) w.put(id);
}

wire::Result<std::vector<DeviceId>> read_ids(wire::Reader& r, std::size_t max) {
  const auto count = r.u16();
  if (!count) return std::unexpected(count.error());
  return wire::read_list<DeviceId>(r, *count, max, [](wire::Reader& rr) { return rr.array<32>(); });
}

wire::Result<DeviceList> read_list_fields(wire::Reader& r) {
  DeviceList l;
  const auto magic = r.bytes(kDeviceListLabel.size());
  // The three-iterator form of equal is enough here because magic was read with exactly the
  // label's length.
  if (!magic || !std::equal(magic->begin(), magic->end(), as_bytes(kDeviceListLabel).begin())) {
    return std::unexpected(WireError::Invalid);
  }
  auto root_ed = r.array<32>();
  auto root_pq = r.bytes(crypto::kPqPublicLen);
  auto seq = r.u64();
  if (!root_ed || !root_pq || !seq) return std::unexpected(WireError::Invalid);
  l.root_ed = *root_ed;
  l.root_pq.assign(root_pq->begin(), root_pq->end());
  l.seq = *seq;
  auto active = read_ids(r, kMaxActive);
  if (!active) return std::unexpected(active.error());
  auto revoked = read_ids(r, kMaxRevoked);
  if (!revoked) return std::unexpected(revoked.error());
  l.active = std::move(*active);
  l.revoked = std::move(*revoked);
  auto sig_ed = r.array<64>();
  auto sig_pq = r.bytes(crypto::kPqSignatureLen);
  if (!sig_ed || !sig_pq) return std::unexpected(WireError::Invalid);
  l.sig_ed = *sig_ed;
  l.sig_pq.assign(sig_pq->begin(), sig_pq->end());
  return l;
}

}  // namespace

Bytes device_list_signing_bytes(const ByteArray<32>& root_ed, ByteView root_pq, std::uint64_t seq,
                                const std::vector<DeviceId>& active,
                                const std::vector<DeviceId>& revoked) {
  wire::Writer w;
  // Besides seq (8) and the two id counts (2 each), this leaves room for both signatures, which
  // encode() appends to the same bytes. Three ids in all add 96 bytes.
  w.buffer().reserve(kRootsLen + 8 + 4 + 32 * (active.size() + revoked.size()) + 64 +
                     crypto::kPqSignatureLen);
  w.put(as_bytes(kDeviceListLabel)).put(root_ed).put(root_pq).put_u64(seq);
  write_ids(w, active);
  write_ids(w, revoked);
  return std::move(w).finish();
}

DeviceList DeviceList::make_signed(const crypto::Identity& root, std::uint64_t seq,
                                   std::vector<DeviceId> active, std::vector<DeviceId> revoked) {
  return make_signed(root, crypto::RootPq::from_root_seed(root.seed()), seq, std::move(active),
                     std::move(revoked));
}

DeviceList DeviceList::make_signed(const crypto::Identity& root, const crypto::RootPq& pq,
                                   std::uint64_t seq, std::vector<DeviceId> active,
                                   std::vector<DeviceId> revoked) {
  DeviceList l;
  l.root_ed = root.public_key();
  l.root_pq = pq.public_key();
  l.seq = seq;
  l.active = std::move(active);
  l.revoked = std::move(revoked);
  // Every signed field must be set before this line; the signatures themselves are not part of the
  // message, so filling them in afterwards does not alter it.
  const Bytes msg = l.signing_bytes();
  l.sig_ed = root.sign(msg);
  l.sig_pq = pq.sign(msg, kDeviceListLabel);
  return l;
}

Bytes DeviceList::signing_bytes() const {
  return device_list_signing_bytes(root_ed, root_pq, seq, active, revoked);
}

Bytes DeviceList::encode() const {
  wire::Writer w(signing_bytes());
  w.put(sig_ed).put(sig_pq);
  return std::move(w).finish();
}

wire::Result<DeviceList> DeviceList::decode(ByteView bytes) {
  if (bytes.size() < kRootsLen) return std::unexpected(WireError::Invalid);
  wire::Reader r(bytes);
  auto l = read_list_fields(r);
  // Every defect of this format is reported alike, a shortage included.
  if (!l || !r.at_end()) return std::unexpected(WireError::Invalid);
  return l;
}

// The message is rebuilt from the fields, so a change to seq, to an id or to the order of ids
// makes both signatures fail.
bool DeviceList::verify() const {
  if (root_pq.size() != crypto::kPqPublicLen) return false;
  const Bytes msg = signing_bytes();
  return crypto::verify(root_ed, msg, sig_ed) &&
         crypto::pq_verify(root_pq, msg, sig_pq, kDeviceListLabel);
}

bool DeviceList::is_active(const DeviceId& device) const {
  return contains(active, device) && !contains(revoked, device);
}

std::size_t DeviceList::in_effect_count() const {
  // Sorting the revoked ids once makes each lookup about 11 comparisons at the cap of 1,024. An id
  // listed twice in active is counted twice.
  const auto rev = sorted(revoked);
  return static_cast<std::size_t>(std::count_if(
      active.begin(), active.end(), [&](const DeviceId& d) { return !in_sorted(rev, d); }));
}

ProposalId proposal_id(const Change& change, const DeviceId& proposer, std::uint64_t now) {
  wire::Writer w;
  // The id depends on these inputs alone: the same change by the same proposer in the same second
  // gives the same id.
  w.put_u8(static_cast<std::uint8_t>(change.kind)).put(change.device).put(proposer).put_u64(now);
  const auto key = blake3::derive_key(kPendingIdLabel, w.bytes());
  ProposalId id;
  std::copy_n(key.data(), id.size(), id.begin());
  return id;
}

Account Account::create(crypto::Identity root, const DeviceId& first) {
  // The ML-DSA key must be derived and the list signed before root is moved into the account.
  auto pq = crypto::RootPq::from_root_seed(root.seed());
  DeviceList list = DeviceList::make_signed(root, pq, 1, {first}, {});
  return Account(std::move(root), std::move(pq), std::move(list));
}

std::expected<Account, AccountError> Account::resume(crypto::Identity root,
                                                     const DeviceList& stored, const DeviceId& me) {
  if (contains(stored.revoked, me)) return std::unexpected(AccountError::NotAllowed);
  auto pq = crypto::RootPq::from_root_seed(root.seed());
  // The account first holds the stored list as it is, because resigned() takes seq from list_: a
  // stored seq of 7 becomes 8, even when this device was already listed.
  Account acc(std::move(root), std::move(pq), stored);
  std::vector<DeviceId> active = stored.active;
  if (!contains(active, me)) active.push_back(me);
  auto list = acc.resigned(std::move(active), stored.revoked);
  if (!list) return std::unexpected(list.error());
  acc.list_ = std::move(*list);
  return acc;
}

std::expected<DeviceList, AccountError> Account::resigned(std::vector<DeviceId> active,
                                                          std::vector<DeviceId> revoked) const {
  const auto rev = sorted(revoked);
  // Revoked ids leave before the cap is tested. With 64 active ids, one of them revoked, a new
  // device makes 65, then 64 after this step, and is accepted.
  std::erase_if(active, [&](const DeviceId& d) { return in_sorted(rev, d); });
  if (active.size() > kMaxActive || revoked.size() > kMaxRevoked) {
    return std::unexpected(AccountError::TooManyDevices);
  }
  return DeviceList::make_signed(root_, root_pq_, list_.seq + 1, std::move(active), std::move(revoked));
}

std::expected<DeviceList, AccountError> Account::add_device(const DeviceId& device) {
  std::vector<DeviceId> active = list_.active;
  if (!contains(active, device)) active.push_back(device);
  // Only the copy has been changed so far, so a refusal leaves list_ as it was.
  auto next = resigned(std::move(active), list_.revoked);
  if (!next) return next;
  list_ = std::move(*next);
  return list_;
}

std::expected<DeviceList, AccountError> Account::revoke(const DeviceId& actor,
                                                        const DeviceId& target) {
  if (!list_.is_active(actor) || target == actor || !contains(list_.active, target)) {
    return std::unexpected(AccountError::NotAllowed);
  }
  std::vector<DeviceId> revoked = list_.revoked;
  // A list from resume() or adopt() may hold an id in both lists; it is then not added to revoked
  // again, though the list is still re-signed.
  if (!contains(revoked, target)) {
    if (revoked.size() >= kMaxRevoked) return std::unexpected(AccountError::TooManyDevices);
    revoked.push_back(target);
  }
  // The target is still in the active ids passed here; resigned() takes it out.
  auto next = resigned(list_.active, std::move(revoked));
  if (!next) return next;
  list_ = std::move(*next);
  std::erase_if(proposals_, [&](const Pending& p) { return p.proposer == target; });
  return list_;
}

std::expected<Pending, AccountError> Account::propose(std::uint64_t now, const DeviceId& proposer,
                                                      const Change& change) {
  if (!list_.is_active(proposer)) return std::unexpected(AccountError::NotAllowed);
  // Pending additions count against the cap on active ids, which also bounds
  // the queue.
  if (list_.in_effect_count() > kMaxInEffectToPropose ||
      list_.active.size() + proposals_.size() >= kMaxActive) {
    return std::unexpected(AccountError::TooManyDevices);
  }
  Pending p;
  p.change = change;
  p.id = proposal_id(change, proposer, now);
  p.proposer = proposer;
  p.created = now;
  // The comparison avoids a sum that could wrap; a time too close to the maximum unlocks at the
  // maximum instead. A proposal made at 1,000 unlocks at 87,400.
  p.unlock = now > std::numeric_limits<std::uint64_t>::max() - kLinkLockS
                 ? std::numeric_limits<std::uint64_t>::max()
                 : now + kLinkLockS;
  proposals_.push_back(p);
  return p;
}

std::vector<Outcome> Account::tick(std::uint64_t now) {
  std::vector<Pending> stay, due;
  // A veto makes a proposal due at once, so it leaves the queue without waiting for its time. An
  // unlock of 87,400 stays at 87,399 and is due at 87,400. Both parts keep the order of proposal.
  for (auto& p : proposals_) (p.unlock > now && !p.veto ? stay : due).push_back(std::move(p));
  proposals_ = std::move(stay);

  std::vector<Outcome> out;
  for (const auto& p : due) {
    // The proposer is looked up in the current list, which catches one that lost its place through
    // adopt() after proposing.
    if (p.veto || !list_.is_active(p.proposer)) continue;
    std::vector<DeviceId> active = list_.active;
    if (!contains(active, p.change.device)) active.push_back(p.change.device);
    auto next = resigned(std::move(active), list_.revoked);
    if (!next) continue;  // would pass 64 active ids: dropped like an orphan
    // The next due proposal builds on this list: two applied from seq 5 produce lists with seq 6
    // and 7.
    list_ = std::move(*next);
    out.push_back(Outcome{Outcome::Kind::Approved, p.change, list_});
  }
  return out;
}

std::expected<void, AccountError> Account::adopt(const DeviceList& list) {
  if (list.root_ed != root_.public_key() || list.root_pq != list_.root_pq) {
    return std::unexpected(AccountError::RootMismatch);
  }
  if (!list.verify()) return std::unexpected(AccountError::BadSignature);
  // An equal seq is stale too. Gaps are allowed: from 5, a list with seq 9 is taken and the next
  // re-signing gives 10.
  if (list.seq <= list_.seq) return std::unexpected(AccountError::Stale);
  list_ = list;
  return {};
}

std::expected<ContactView, AccountError> ContactView::create(DeviceList list) {
  if (!list.verify()) return std::unexpected(AccountError::BadSignature);
  return ContactView(std::move(list));
}

std::expected<std::vector<ViewEvent>, AccountError> ContactView::apply_list(
    const DeviceList& list) {
  if (list.root_ed != pinned_ || list.root_pq != list_.root_pq) {
    return std::unexpected(AccountError::RootMismatch);
  }
  if (!list.verify()) return std::unexpected(AccountError::BadSignature);
  if (list.seq <= list_.seq) return std::unexpected(AccountError::Stale);
  const auto new_revoked = sorted(list.revoked);
  // Revocation is permanent for a contact as well: a newer, correctly signed list is refused if it
  // omits even one id revoked before.
  for (const auto& id : list_.revoked) {
    if (!in_sorted(new_revoked, id)) return std::unexpected(AccountError::Unrevoked);
  }

  // The events compare old with new, so they must be gathered before list_ is replaced. From
  // active A, B to active A, C with B revoked, they are Added C, then Revoked B. An id that leaves
  // active without being revoked gives no event.
  const auto old_revoked = sorted(list_.revoked);
  std::vector<ViewEvent> events;
  for (const auto& id : list.active) {
    if (!contains(list_.active, id) && !in_sorted(new_revoked, id)) {
      events.push_back({ViewEvent::Kind::Added, id});
    }
  }
  for (const auto& id : list.revoked) {
    if (!in_sorted(old_revoked, id)) events.push_back({ViewEvent::Kind::Revoked, id});
  }
  list_ = list;
  return events;
}

}  // namespace wxr::account

namespace wxr::auth {
// Only the signatures are judged here; whether the root or seq fits a list already held is left to
// adopt() and apply_list().
std::optional<account::DeviceList> verify_list(account::DeviceList list) {
  if (!list.verify()) return std::nullopt;
  return list;
}
}  // namespace wxr::auth
