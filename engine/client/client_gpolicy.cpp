// Group policy: its wire form, the feed-interaction and commit checks, and the
// client's side (setting, receiving, pushing and asking the policy).
#include "client/client_gpolicy.h"

#include <algorithm>
#include <string_view>

#include "base/wire.h"
#include "client/client.h"
#include "client/groups.h"
#include "client/store_keys.h"

namespace wxr {

namespace k = client::keys;
using client::Groups;
using client::Id16;
using client::Id32;

namespace {

constexpr std::uint8_t kFlagSend = 0x01;
constexpr std::uint8_t kFlagInfo = 0x02;
constexpr std::uint8_t kFlagAnn = 0x04;

// Occurrences of needle in hay at every byte position, overlapping ones too.
std::size_t count_of(ByteView hay, std::string_view needle) {
  if (hay.size() < needle.size()) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) ++n;
  }
  return n;
}

bool contains(const std::vector<Id32>& keys, const Id32& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

Bytes GroupPolicy::encode() const {
  const std::size_t n = std::min(admins.size(), kMaxAdmins);
  wire::Writer w;
  w.put(kMagic);
  w.put_u64(version);
  w.put_u8(static_cast<std::uint8_t>((send_admins ? kFlagSend : 0) | (info_admins ? kFlagInfo : 0) |
                                     (ann_admins ? kFlagAnn : 0)));
  w.put_u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) w.put(admins[i]);
  return std::move(w).finish();
}

std::optional<GroupPolicy> GroupPolicy::decode(ByteView bytes) {
  if (bytes.size() < kHeaderLen || !gpolicy::is_policy_body(bytes)) return std::nullopt;
  const std::uint8_t flags = bytes[14];
  const std::size_t n = bytes[15];
  if (flags >= 8 || n > kMaxAdmins || bytes.size() != kHeaderLen + 32 * n) return std::nullopt;
  GroupPolicy p;
  wire::Reader r(bytes.subspan(6));
  p.version = *r.u64();
  p.send_admins = (flags & kFlagSend) != 0;
  p.info_admins = (flags & kFlagInfo) != 0;
  p.ann_admins = (flags & kFlagAnn) != 0;
  p.admins.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderLen + 32 * i), 32,
                p.admins[i].begin());
  }
  return p;
}

namespace gpolicy {

std::optional<Id32> member_at(const mls::Group& state, std::uint32_t leaf) {
  const auto& members = state.public_tree().members;
  if (leaf >= members.size() || !members[leaf]) return std::nullopt;
  return *members[leaf];
}

bool is_policy_body(ByteView body) {
  return body.size() >= GroupPolicy::kMagic.size() &&
         std::equal(GroupPolicy::kMagic.begin(), GroupPolicy::kMagic.end(), body.begin());
}

bool feed_interaction(ByteView body) {
  if (body.size() <= 9) return false;
  if (count_of(body, R"("t":"feed")") != 1 || count_of(body, R"("o":)") != 1) return false;
  for (const std::string_view op :
       {R"("o":"rx")", R"("o":"cmt")", R"("o":"cdel")", R"("o":"seen")"}) {
    if (count_of(body, op) == 1) return true;
  }
  return false;
}

bool commit_allowed(const mls::Group& state, const mls::Commit& commit,
                    const std::vector<ByteArray<32>>& admins) {
  if (commit.sender == 0) return true;
  const std::optional<Id32> committer = member_at(state, commit.sender);
  const bool admin = committer && contains(admins, *committer);
  for (const std::uint32_t leaf : commit.removes) {
    const std::optional<Id32> removed = member_at(state, leaf);
    if (!removed || leaf == 0) return false;
    const bool readd =
        std::any_of(commit.adds.begin(), commit.adds.end(),
                    [&](const mls::KeyPackage& kp) { return kp.identity_key == *removed; });
    if (readd) continue;
    if (!admin || contains(admins, *removed)) return false;
  }
  return true;
}

}  // namespace gpolicy

// ---- The client's side ----

GroupPolicy Groups::group_policy(const Id16& group) const {
  if (const auto v = ctx_.store().get(k::key(k::kGroupPolicy, group))) {
    if (auto p = GroupPolicy::decode(*v)) return std::move(*p);
  }
  return {};
}

bool Groups::set_group_policy(std::uint64_t now, const Id16& group, std::vector<Id32> admins,
                              bool send_admins, bool info_admins) {
  return put_group_policy(now, group, std::move(admins), send_admins, info_admins,
                          group_policy(group).ann_admins);
}

bool Groups::put_group_policy(std::uint64_t now, const Id16& group, std::vector<Id32> admins,
                              bool send_admins, bool info_admins, bool ann_admins) {
  const auto g = t_.groups.find(group);
  if (g == t_.groups.end() || g->second.own_leaf() != 0) return false;
  std::erase_if(admins, [&](const Id32& a) { return a == ctx_.id() || !g->second.leaf_of(a); });
  std::sort(admins.begin(), admins.end());
  admins.erase(std::unique(admins.begin(), admins.end()), admins.end());
  if (admins.size() > GroupPolicy::kMaxAdmins) admins.resize(GroupPolicy::kMaxAdmins);
  GroupPolicy p{std::move(admins), group_policy(group).version + 1, send_admins, info_admins,
                ann_admins};
  const Bytes encoded = p.encode();
  (void)ctx_.store().put(k::key(k::kGroupPolicy, group), encoded);
  ctx_.queue(ClientEvent::GroupChanged{group});
  return send_group_payload(now, group, encoded);
}

bool Groups::apply_policy_update(const Id16& group, const Id32& author, ByteView body) {
  if (group_admin(group) != author) return false;
  const std::optional<GroupPolicy> p = GroupPolicy::decode(body);
  if (!p || group_policy(group).version >= p->version) return false;
  (void)ctx_.store().put(k::key(k::kGroupPolicy, group), p->encode());
  ctx_.queue(ClientEvent::GroupChanged{group});
  return true;
}

void Groups::push_group_policy(std::uint64_t now, const Id16& group) {
  const GroupPolicy p = group_policy(group);
  const auto g = t_.groups.find(group);
  if (p.version == 0 || g == t_.groups.end() || g->second.own_leaf() != 0) return;
  (void)send_group_payload(now, group, p.encode());
}

std::vector<Id32> Groups::group_admin_set(const Id16& group) const {
  std::vector<Id32> set;
  if (const auto creator = group_admin(group)) set.push_back(*creator);
  const GroupPolicy p = group_policy(group);
  set.insert(set.end(), p.admins.begin(), p.admins.end());
  return set;
}

bool Groups::is_group_admin(const Id16& group, const Id32& key) const {
  const auto g = t_.groups.find(group);
  if (g == t_.groups.end() || !g->second.leaf_of(key)) return false;
  const std::vector<Id32> set = group_admin_set(group);
  if (contains(set, key)) return true;
  const std::optional<Id32> account = ctx_.client().account_of(key);
  return account && std::any_of(set.begin(), set.end(), [&](const Id32& a) {
           return ctx_.client().account_of(a) == account;
         });
}

bool Groups::group_send_allowed(const Id16& group, const Id32& key) const {
  return !group_policy(group).send_admins || is_group_admin(group, key);
}

bool Groups::group_body_allowed(const Id16& group, const Id32& key, ByteView body) const {
  if (!group_send_allowed(group, key)) return false;
  if (!group_policy(group).ann_admins || gpolicy::feed_interaction(body)) return true;
  return is_group_admin(group, key);
}

std::optional<Id32> Groups::group_admin(const Id16& group) const {
  const auto g = t_.groups.find(group);
  if (g == t_.groups.end()) return std::nullopt;
  return gpolicy::member_at(g->second, 0);
}

std::optional<std::pair<Secret<32>, std::uint64_t>> Groups::group_offline_secret(
    const Id16& group) const {
  return group_exporter(group, as_bytes(std::string_view("wxr/v1/offline")));
}

}  // namespace wxr
