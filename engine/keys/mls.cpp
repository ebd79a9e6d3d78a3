/*
 * Keeps one member's view of a group whose members share a secret per epoch, held together by a
 * binary tree of node keys. A commit replaces the keys from the sender's leaf upward with a chain
 * of path secrets and seals each to the subtree on the other side. A receiver opens one of them,
 * derives the rest of the chain and checks it against the public keys in the commit. Both sides
 * then run the same key schedule over the same tree, so proposals have to be applied in the same
 * order everywhere. process works on a clone and moves it in at the end, while commit changes the
 * group in place.
 */
#include "keys/mls.h"

#include <algorithm>

#include "keys/kem.h"

namespace wxr::mls {
namespace {

constexpr std::string_view kGroupLabel = "wxr/v1/mls";
constexpr std::string_view kAppLabel = "wxr/v1/mls-app";
constexpr std::string_view kExporterLabel = "wxr/v1/mls-exporter";
constexpr std::string_view kWelcomeAd = "wxr/v1/mls-welcome";
// The two sealing forms use different info strings, so a classic and a hybrid seal do not derive
// the same key.
constexpr std::string_view kSealClassic = "wxr/v1/tk-hpke";
constexpr std::string_view kSealHybrid = "wxr/v2/tk-hpke-hybrid";
// A sealed blob is the 32-byte ephemeral X25519 key, then the ML-KEM ciphertext in the hybrid
// form, then the encrypted body. These are the offsets at which the body starts.
constexpr std::size_t kSealedHead = 32;
constexpr std::size_t kSealedHybridHead = kSealedHead + crypto::kKemCiphertextLen;
// A constant nonce puts the whole burden of uniqueness on the key: seal_to_node derives one from a
// fresh ephemeral, and encrypt from a counter value it then steps past.
constexpr ByteArray<12> kZeroNonce{};

void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// One step up the chain. HKDF is one-way, so whoever holds the secret of a node can compute those
// above it but not those below.
Secret<32> next_path_secret(const Secret<32>& path_secret) {
  return crypto::hkdf<32>(kGroupLabel, path_secret.view(), "path");
}

// The X25519 and ML-KEM secrets come from one path secret under separate info strings. A classic
// node has no seed, hence no ML-KEM public key, which matters when whole public nodes are compared
// in process and join.
NodeSecret derive_node(const Secret<32>& path_secret, std::uint8_t suite) {
  NodeSecret node{crypto::hkdf<32>(kGroupLabel, path_secret.view(), "node"), std::nullopt};
  if (suite == kSuiteHybrid)
    node.kem_seed = crypto::hkdf<64>(kGroupLabel, path_secret.view(), "node-kem");
  return node;
}

// Associated data for sealed path secrets. Callers pass the epoch being entered, not the current
// one, and both sides must agree on that.
Bytes epoch_ad(const ByteArray<16>& group_id, std::uint64_t epoch) {
  wire::Writer w;
  w.put(group_id).put_u64(epoch);
  return std::move(w).finish();
}

// Binds a message to its group, epoch, sender and counter. The same bytes also open the signed
// data, so encrypt and decrypt must build them identically.
Bytes app_ad(const ByteArray<16>& group_id, std::uint64_t epoch, std::uint32_t sender,
             std::uint32_t generation) {
  wire::Writer w;
  w.put(group_id).put_u64(epoch).put_u32(sender).put_u32(generation);
  return std::move(w).finish();
}

// The key comes straight from the epoch's app secret rather than from a chain, so messages of one
// epoch can be opened in any order.
Secret<32> app_key(const Secret<32>& app_secret, std::uint32_t sender, std::uint32_t generation) {
  wire::Writer info;
  info.put_u32(sender).put_u32(generation);
  return crypto::hkdf<32>(kAppLabel, app_secret.view(), info.bytes());
}

// The lowest node of path whose subtree holds node y.
std::optional<std::size_t> covering_position(const std::vector<std::uint32_t>& path,
                                             std::uint32_t y) {
  // The path runs from the leaf's parent upward, so the first match is the lowest.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (tree::in_subtree(path[i], y)) return i;
  }
  return std::nullopt;
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool has_repeat(const std::vector<std::uint32_t>& list) {
  std::vector<std::uint32_t> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

// ---- Node keys and sealing ----

NodeSecret NodeSecret::clone() const {
  NodeSecret out{x25519.clone(), std::nullopt};
  if (kem_seed) out.kem_seed = kem_seed->clone();
  return out;
}

NodePub NodeSecret::public_key() const {
  NodePub pub;
  pub.x25519 = crypto::DhSecret(x25519.clone()).public_key();
  if (kem_seed) pub.kem = crypto::KemSecret(kem_seed->clone()).public_key();
  return pub;
}

// Sender's half of the sealing: a one-time DH against the node's X25519 key, plus an ML-KEM
// encapsulation if the node has such a key. The salt covers the ephemeral key, the recipient's key
// and any ML-KEM ciphertext, so the derived key is tied to all of them.
std::optional<Bytes> seal_to_node(const NodePub& node, ByteView ad, ByteView plaintext) {
  const crypto::DhSecret ephemeral = crypto::DhSecret::generate();
  const ByteArray<32> e = ephemeral.public_key();
  auto dh = ephemeral.dh(node.x25519);
  if (!dh) return std::nullopt;
  Bytes out(e.begin(), e.end());
  Bytes salt(e.begin(), e.end());
  put(salt, node.x25519);
  Secret<32> key;
  if (node.kem) {
    auto enc = crypto::kem_encapsulate_with(*node.kem, crypto::random_secret<32>());
    if (!enc) return std::nullopt;
    put(salt, enc->ciphertext);
    put(out, enc->ciphertext);
    // DH secret first, then the ML-KEM secret. open_from_node must join them in the same order;
    // the key depends on both.
    SecretBytes ikm(dh->view());
    ikm.append(enc->shared.view());
    key = crypto::hkdf_salt<32>(salt, ikm.view(), as_bytes(kSealHybrid));
  } else {
    key = crypto::hkdf_salt<32>(salt, dh->view(), as_bytes(kSealClassic));
  }
  put(out, crypto::chacha_seal(key, kZeroNonce, ad, plaintext));
  return out;
}

std::optional<SecretBytes> open_from_node(const NodeSecret& node, bool with_kem, ByteView ad,
                                          ByteView sealed) {
  // The hybrid layout is expected only when the caller asks for it and the seed exists; otherwise
  // the blob is parsed as classic.
  with_kem = with_kem && node.kem_seed.has_value();
  // Must precede first() and subspan() below, which need the header to be present.
  if (sealed.size() < (with_kem ? kSealedHybridHead : kSealedHead)) return std::nullopt;
  const crypto::DhSecret own(node.x25519.clone());
  const ByteView e = sealed.first(kSealedHead);
  auto dh = own.dh(e);
  if (!dh) return std::nullopt;
  Bytes salt(e.begin(), e.end());
  // Recomputed from the secret to match the public key the sender put into its salt.
  put(salt, own.public_key());
  Secret<32> key;
  ByteView body = sealed.subspan(kSealedHead);
  if (with_kem) {
    const ByteView ct = sealed.subspan(kSealedHead, crypto::kKemCiphertextLen);
    auto shared = crypto::KemSecret(node.kem_seed->clone()).decapsulate(ct);
    if (!shared) return std::nullopt;
    put(salt, ct);
    SecretBytes ikm(dh->view());
    ikm.append(shared->view());
    key = crypto::hkdf_salt<32>(salt, ikm.view(), as_bytes(kSealHybrid));
    body = sealed.subspan(kSealedHybridHead);
  } else {
    key = crypto::hkdf_salt<32>(salt, dh->view(), as_bytes(kSealClassic));
  }
  auto opened = crypto::chacha_open(key, kZeroNonce, ad, body);
  if (!opened) return std::nullopt;
  SecretBytes out(*opened);
  // The plaintext now lives in SecretBytes, so the ordinary buffer it was decrypted into is
  // erased.
  secure_wipe(opened->data(), opened->size());
  return out;
}

// ---- Creation, cloning, lookups ----

Group Group::create_with_suite(const ByteArray<16>& group_id, const crypto::Identity& identity,
                               std::uint8_t suite) {
  Group g(identity.clone());
  // Any value other than the classic suite selects the hybrid one.
  g.suite_ = suite == kSuiteClassic ? kSuiteClassic : kSuiteHybrid;
  g.group_id_ = group_id;
  NodeSecret leaf{crypto::random_secret<32>(), std::nullopt};
  if (g.suite_ == kSuiteHybrid) leaf.kem_seed = crypto::random_secret<64>();
  // A new group is a tree of width 1, whose single node 0 is the creator's leaf.
  g.tree_.nodes.emplace_back(leaf.public_key());
  g.tree_.members.emplace_back(identity.public_key());
  g.secrets_.emplace(0, std::move(leaf));
  g.set_epoch_secret(crypto::random_secret<32>());
  return g;
}

// Copies field by field. process replaces the live group with a modified clone, so a new member
// field left out here would be lost at the next received commit.
Group Group::clone() const {
  Group g(identity_.clone());
  g.tree_ = tree_;
  for (const auto& [index, secret] : secrets_) g.secrets_.emplace(index, secret.clone());
  g.group_id_ = group_id_;
  g.epoch_ = epoch_;
  g.own_leaf_ = own_leaf_;
  g.epoch_secret_ = epoch_secret_.clone();
  g.init_secret_ = init_secret_.clone();
  g.app_secret_ = app_secret_.clone();
  g.generation_ = generation_;
  g.suite_ = suite_;
  return g;
}

// Moves the counter forward only; a lower value has no effect. Going back would make encrypt
// derive an earlier key again under the same nonce.
void Group::raise_generation(std::uint32_t g) { generation_ = std::max(generation_, g); }

std::optional<std::uint32_t> Group::leaf_of(const ByteArray<32>& identity_key) const {
  for (std::uint32_t i = 0; i < tree_.members.size(); ++i) {
    if (tree_.members[i] == identity_key) return i;
  }
  return std::nullopt;
}

std::vector<std::pair<std::uint32_t, ByteArray<32>>> Group::member_keys() const {
  std::vector<std::pair<std::uint32_t, ByteArray<32>>> out;
  for (std::uint32_t i = 0; i < tree_.members.size(); ++i) {
    if (tree_.members[i]) out.emplace_back(i, *tree_.members[i]);
  }
  return out;
}

// Derived from the epoch secret under its own label, so members in the same epoch get the same
// value for a label, and it changes with the epoch.
Secret<32> Group::exporter(std::string_view label) const {
  return crypto::hkdf<32>(kExporterLabel, epoch_secret_.view(), label);
}

// ---- Key schedule ----

void Group::set_epoch_secret(Secret<32> epoch_secret) {
  epoch_secret_ = std::move(epoch_secret);
  app_secret_ = crypto::hkdf<32>(kGroupLabel, epoch_secret_.view(), "app");
  init_secret_ = crypto::hkdf<32>(kGroupLabel, epoch_secret_.view(), "init");
  // Counting can restart because app_secret_ was just replaced, so generation 0 now gives a
  // different key.
  generation_ = 0;
}

// Feeds the tree hash into the key schedule, so members whose trees differ end up with different
// epoch secrets.
Bytes Group::group_context(std::uint64_t epoch) const {
  Bytes out = epoch_ad(group_id_, epoch);
  put(out, tree_.hash(suite_));
  return out;
}

// Mixes the old epoch's init secret with the commit's fresh secret, so both are needed to follow.
// Call it once the tree is in its new state but before epoch_ advances, since it adds the 1
// itself.
Secret<32> Group::next_epoch_secret(const Secret<32>& commit_secret) const {
  const Secret<32> joiner =
      crypto::hkdf_salt<32>(init_secret_.view(), commit_secret.view(), as_bytes("joiner"));
  return crypto::hkdf_salt<32>(joiner.view(), group_context(epoch_ + 1), as_bytes("epoch"));
}

// ---- Proposals ----

void Group::blank_path(std::uint32_t leaf) {
  // Clears the nodes above a leaf, not the leaf, which callers handle themselves. Our own copies
  // of the secrets go too, so secrets_ does not keep keys the tree has dropped.
  for (std::uint32_t x : tree::direct_path(leaf, width())) {
    tree_.nodes[x].reset();
    secrets_.erase(x);
  }
}

Result<std::vector<std::uint32_t>> Group::apply_proposals(
    const std::vector<KeyPackage>& adds, const std::vector<std::uint32_t>& removes) {
  // Every check comes before the first change, so an error returned from here leaves the tree
  // untouched. The bitmap also catches a leaf listed twice.
  std::vector<bool> removed(width(), false);
  for (std::uint32_t leaf : removes) {
    if (leaf >= width() || !tree_.members[leaf] || removed[leaf]) {
      return std::unexpected(MlsError::Malformed);
    }
    removed[leaf] = true;
  }
  for (const KeyPackage& p : adds) {
    if (!p.verify()) return std::unexpected(MlsError::BadSignature);
    if (suite_ == kSuiteHybrid && !p.hybrid()) return std::unexpected(MlsError::MissingKey);
  }
  // The tree may not outgrow what a saved group can hold.
  std::uint64_t free_slots =
      removes.size() + static_cast<std::uint64_t>(
                           std::count(tree_.members.begin(), tree_.members.end(), std::nullopt));
  // Each doubling of width w adds w empty slots. With width 4, no empty slot, one remove and three
  // adds, free_slots starts at 1; one doubling to 8 makes it 5, which is enough.
  for (std::uint64_t w = width(); adds.size() > free_slots; w *= 2) {
    if (2 * w > kMaxWidth) return std::unexpected(MlsError::Malformed);
    free_slots += w;
  }

  for (std::uint32_t leaf : removes) {
    tree_.members[leaf].reset();
    tree_.nodes[2 * leaf].reset();
    secrets_.erase(2 * leaf);
    // The removed member may know the secrets on its path. With those nodes blank, later path
    // secrets are sealed to nodes below them instead.
    blank_path(leaf);
  }
  std::vector<std::uint32_t> slots;
  // Adds fill the lowest empty slots, including those just freed by removes. The index never needs
  // to go back, because slots behind it are occupied.
  std::uint32_t next_free = 0;
  for (const KeyPackage& p : adds) {
    while (next_free < width() && tree_.members[next_free]) ++next_free;
    if (next_free == width()) tree_.grow();
    const std::uint32_t slot = next_free;
    tree_.members[slot] = p.identity_key;
    NodePub leaf{p.x25519, std::nullopt};
    // In a classic group an ML-KEM key offered in the key package is dropped, so leaves match the
    // suite.
    if (suite_ == kSuiteHybrid) leaf.kem = p.kem;
    tree_.nodes[2 * slot] = std::move(leaf);
    // The newcomer does not hold the old secrets above its slot, so those nodes cannot stand for
    // it any more.
    blank_path(slot);
    slots.push_back(slot);
  }
  return slots;
}

// ---- Commit ----

Result<CommitResult> Group::commit(const std::vector<KeyPackage>& adds,
                                   const std::vector<std::uint32_t>& removes) {
  // Every receiver refuses a commit that removes its sender.
  if (contains(removes, own_leaf_)) return std::unexpected(MlsError::Malformed);
  auto slots = apply_proposals(adds, removes);
  if (!slots) return std::unexpected(slots.error());
  // Taken after the proposals, because adds may have widened the tree and lengthened the path.
  const std::vector<std::uint32_t> path = tree::direct_path(own_leaf_, width());

  std::vector<Secret<32>> path_secrets;  // the leaf's, then one per path node
  path_secrets.push_back(crypto::random_secret<32>());
  // Sets the public key in the tree and the secret in secrets_ together, so the two stay a pair.
  auto install = [this](std::uint32_t x, const Secret<32>& path_secret) {
    NodeSecret node = derive_node(path_secret, suite_);
    tree_.nodes[x] = node.public_key();
    secrets_.insert_or_assign(x, std::move(node));
  };
  install(2 * own_leaf_, path_secrets.back());
  for (std::uint32_t x : path) {
    // The secret for path[i] is path_secrets[i + 1], since index 0 belongs to the leaf. A path of
    // two nodes gives three secrets.
    path_secrets.push_back(next_path_secret(path_secrets.back()));
    install(x, path_secrets.back());
  }

  Commit c;
  c.adds = adds;
  c.removes = removes;
  c.epoch = epoch_;
  c.leaf = *tree_.nodes[2 * own_leaf_];
  c.sender = own_leaf_;
  c.suite = suite_;
  return seal_commit(std::move(c), path, path_secrets, *slots);
}

Result<CommitResult> Group::seal_commit(Commit c, const std::vector<std::uint32_t>& path,
                                        const std::vector<Secret<32>>& path_secrets,
                                        const std::vector<std::uint32_t>& slots) {
  const std::uint64_t new_epoch = epoch_ + 1;
  const Bytes ad = epoch_ad(group_id_, new_epoch);
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The child of path[i] on our own side. The other child's subtree holds the members for whom
    // path[i] is the lowest node shared with us.
    const std::uint32_t below = i == 0 ? 2 * own_leaf_ : path[i - 1];
    PathNode node{*tree_.nodes[path[i]], {}};
    // Where that child is blank, the resolution lists the keyed nodes beneath it, so one path
    // secret may be sealed several times.
    for (std::uint32_t y : tree_.resolution(tree::other_child(path[i], below))) {
      auto sealed = seal_to_node(*tree_.nodes[y], ad, path_secrets[i + 1].view());
      if (!sealed) return std::unexpected(MlsError::MissingKey);
      node.secrets.push_back({y, std::move(*sealed)});
    }
    c.path.push_back(std::move(node));
  }
  // Signed after the path is filled in, as receivers check the signature over the whole body.
  c.signature = identity_.sign(c.body());
  // One step past the topmost path secret. In a group of width 1 the path is empty and the step
  // starts from the leaf's secret.
  const Secret<32> commit_secret = next_path_secret(path_secrets.back());
  Secret<32> epoch_secret = next_epoch_secret(commit_secret);

  CommitResult result{std::move(c), {}};
  Bytes tree_bytes;
  if (!slots.empty()) tree_.encode(tree_bytes, suite_);
  for (std::uint32_t slot : slots) {
    // A newcomer gets the secret of the lowest node it shares with us and derives those above; the
    // secrets below that node are not for it.
    const auto j = covering_position(path, 2 * slot);
    if (!j) return std::unexpected(MlsError::TreeMismatch);
    SecretBytes plain;
    wire::Writer head;
    // Only the hybrid form starts with a suite byte. The order of the fields from here on must
    // match the reads in join.
    if (suite_ == kSuiteHybrid) head.put_u8(kSuiteHybrid);
    head.put(group_id_).put_u64(new_epoch);
    plain.append(head.bytes());
    plain.append(epoch_secret.view());
    wire::Writer mid;
    mid.put_u32(width()).put_u32(path[*j]);
    plain.append(mid.bytes());
    plain.append(path_secrets[*j + 1].view());
    plain.append(tree_bytes);
    if (!tree_.nodes[2 * slot]) return std::unexpected(MlsError::MissingKey);
    auto sealed = seal_to_node(*tree_.nodes[2 * slot], as_bytes(kWelcomeAd), plain.view());
    if (!sealed) return std::unexpected(MlsError::MissingKey);
    result.welcomes.push_back({slot, std::move(*sealed), suite_});
  }
  // Switched after the last seal has succeeded, since the additional data and the epoch secret
  // above were computed from the old epoch_.
  epoch_ = new_epoch;
  set_epoch_secret(std::move(epoch_secret));
  return result;
}

// ---- Process ----

Result<Secret<32>> Group::open_path_secret(const Commit& c, const std::vector<std::uint32_t>& path,
                                           std::size_t& position) const {
  const std::uint32_t own_node = 2 * own_leaf_;
  const auto pos = covering_position(path, own_node);
  if (!pos) return std::unexpected(MlsError::TreeMismatch);
  // Tells process where on the path the opened secret belongs, so it knows where to start
  // deriving.
  position = *pos;
  // Relies on epoch_ still being the old value in the clone, to match what the sender sealed
  // under.
  const Bytes ad = epoch_ad(group_id_, epoch_ + 1);
  for (const SealedSecret& entry : c.path[*pos].secrets) {
    // An entry is of use if its node is our leaf or above it and we still hold that node's secret.
    // One that fails to open is skipped, and the next is tried.
    if (!tree::in_subtree(entry.node, own_node)) continue;
    const auto held = secrets_.find(entry.node);
    if (held == secrets_.end()) continue;
    auto opened = open_from_node(held->second, suite_ == kSuiteHybrid, ad, entry.sealed);
    if (!opened) continue;
    if (opened->size() != 32) return std::unexpected(MlsError::Decrypt);
    return Secret<32>::from(opened->view());
  }
  return std::unexpected(MlsError::MissingKey);
}

Result<void> Group::process(const Commit& c) {
  if (c.epoch != epoch_) return std::unexpected(MlsError::WrongEpoch);
  if (c.suite != suite_ || c.sender == own_leaf_ || c.sender >= width()) {
    return std::unexpected(MlsError::Malformed);
  }
  if (contains(c.removes, c.sender) || has_repeat(c.removes)) {
    return std::unexpected(MlsError::Malformed);
  }
  if (!tree_.members[c.sender]) return std::unexpected(MlsError::NotMember);
  // Checked against the key stored in our tree before the proposals are applied, so the sender
  // must already be a member.
  if (!crypto::verify(*tree_.members[c.sender], c.body(), c.signature)) {
    return std::unexpected(MlsError::BadSignature);
  }
  // Placed after the signature check, so only a commit signed by a member can report that we were
  // removed.
  if (contains(c.removes, own_leaf_)) return std::unexpected(MlsError::NotMember);

  Group next = clone();
  auto slots = next.apply_proposals(c.adds, c.removes);
  if (!slots) return std::unexpected(slots.error());
  const std::vector<std::uint32_t> path = tree::direct_path(c.sender, next.width());
  // Path entries are matched by position, so the lengths must agree before c.path is indexed here
  // and in open_path_secret.
  if (path.size() != c.path.size()) return std::unexpected(MlsError::TreeMismatch);
  next.tree_.nodes[2 * c.sender] = c.leaf;
  for (std::size_t i = 0; i < path.size(); ++i) {
    next.tree_.nodes[path[i]] = c.path[i].pub;
    // Our old secrets for these nodes no longer match the new public keys. Those from the shared
    // node upward are derived again below.
    next.secrets_.erase(path[i]);
  }
  std::size_t position = 0;
  auto path_secret = next.open_path_secret(c, path, position);
  if (!path_secret) return std::unexpected(path_secret.error());
  Secret<32> secret = std::move(*path_secret);
  // With a path of three nodes and position 1, path[1] takes the opened secret and path[2] the
  // next in the chain; for path[0] we keep just the public key. A derived key that differs from
  // the one in the commit rejects it.
  for (std::size_t i = position; i < path.size(); ++i) {
    if (i > position) secret = next_path_secret(secret);
    NodeSecret node = derive_node(secret, suite_);
    if (node.public_key() != next.tree_.nodes[path[i]]) {
      return std::unexpected(MlsError::TreeMismatch);
    }
    next.secrets_.insert_or_assign(path[i], std::move(node));
  }
  const Secret<32> commit_secret = next_path_secret(secret);
  // Computed while next.epoch_ is still the old epoch, because next_epoch_secret adds 1.
  Secret<32> epoch_secret = next.next_epoch_secret(commit_secret);
  next.epoch_ = epoch_ + 1;
  next.set_epoch_secret(std::move(epoch_secret));
  *this = std::move(next);
  return {};
}

// ---- Join ----

Result<Group> Group::join(const Welcome& welcome, const KeyPackageSecret& kps) {
  const std::uint8_t suite = welcome.suite;
  const bool hybrid = suite == kSuiteHybrid;
  if (hybrid && !kps.kem_seed) return std::unexpected(MlsError::MissingKey);
  // A classic group's leaves carry no ML-KEM key, so the seed plays no part there.
  NodeSecret leaf{kps.x25519.clone(), std::nullopt};
  if (hybrid) leaf.kem_seed = kps.kem_seed->clone();
  auto plain = open_from_node(leaf, hybrid, as_bytes(kWelcomeAd), welcome.ciphertext);
  if (!plain) return std::unexpected(MlsError::Decrypt);

  wire::Reader r(plain->view());
  // The sealed suite byte must agree with the suite stated outside the ciphertext.
  if (hybrid) {
    auto tag = r.u8();
    if (!tag || *tag != kSuiteHybrid) return std::unexpected(MlsError::Malformed);
  }
  auto group_id = r.array<16>();
  auto epoch = r.u64();
  auto epoch_secret = r.bytes(32);
  auto width = r.u32();
  auto j = r.u32();
  auto path_secret = r.bytes(32);
  // The width is bounded before it is used to decode the tree and to compute node indexes.
  if (!group_id || !epoch || !epoch_secret || !width || !j || !path_secret ||
      !tree::is_power_of_two(*width) || *width > kMaxWidth) {
    return std::unexpected(MlsError::Malformed);
  }
  auto public_tree = PublicTree::decode(r, *width, suite);
  // Leftover bytes after the tree are refused as well.
  if (!public_tree || !r.at_end()) return std::unexpected(MlsError::Malformed);
  // Both numbers come from the message, so they are checked before they index members and nodes.
  if (welcome.leaf >= *width || *j >= tree::node_count(*width)) {
    return std::unexpected(MlsError::Malformed);
  }

  Group g(kps.identity.clone());
  g.tree_ = std::move(*public_tree);
  const std::vector<std::uint32_t> path = tree::direct_path(welcome.leaf, *width);
  // The node named by the sender must lie above our leaf; otherwise its secret would not fit any
  // node we may hold.
  const auto start = std::find(path.begin(), path.end(), *j);
  if (start == path.end()) return std::unexpected(MlsError::TreeMismatch);
  Secret<32> secret = Secret<32>::from(*path_secret);
  // Derives from the shared node to the top, as process does, and compares each public key with
  // the received tree. We hold no secrets for path nodes below the start.
  for (auto it = start; it != path.end(); ++it) {
    if (it != start) secret = next_path_secret(secret);
    NodeSecret node = derive_node(secret, suite);
    if (node.public_key() != g.tree_.nodes[*it]) return std::unexpected(MlsError::TreeMismatch);
    g.secrets_.emplace(*it, std::move(node));
  }
  // The slot must be ours: leaf key and identity both.
  if (leaf.public_key() != g.tree_.nodes[2 * welcome.leaf] ||
      g.tree_.members[welcome.leaf] != kps.identity.public_key()) {
    return std::unexpected(MlsError::TreeMismatch);
  }
  g.secrets_.emplace(2 * welcome.leaf, std::move(leaf));
  g.group_id_ = *group_id;
  g.epoch_ = *epoch;
  g.own_leaf_ = welcome.leaf;
  g.suite_ = suite;
  // The epoch secret arrives ready-made, so the newcomer skips next_epoch_secret and derives the
  // same app and init secrets as the others.
  g.set_epoch_secret(Secret<32>::from(*epoch_secret));
  return g;
}

// ---- Application messages ----

Result<AppMessage> Group::encrypt(ByteView plaintext) {
  // A wrapped counter would reuse a key and nonce.
  if (generation_ == UINT32_MAX) return std::unexpected(MlsError::MissingKey);
  // Leaves room for the tag. Subtracting it from the constant avoids an overflow that adding it to
  // the size could cause.
  if (plaintext.size() > kMaxAppCiphertext - crypto::kTagLen) {
    return std::unexpected(MlsError::Malformed);
  }
  AppMessage m;
  m.epoch = epoch_;
  m.sender = own_leaf_;
  // The counter moves on before anything is sealed, so this value is not handed out again within
  // the epoch.
  m.generation = generation_++;
  const Bytes ad = app_ad(group_id_, epoch_, own_leaf_, m.generation);
  m.ciphertext =
      crypto::chacha_seal(app_key(app_secret_, own_leaf_, m.generation), kZeroNonce, ad, plaintext);
  // Every member can derive this message key from the shared app secret, so the signature is what
  // shows which of them sent it.
  Bytes signed_bytes = ad;
  put(signed_bytes, m.ciphertext);
  m.signature = identity_.sign(signed_bytes);
  return m;
}

Result<Bytes> Group::decrypt(const AppMessage& m) const {
  // App secrets of earlier epochs are not kept here, so a message from another epoch cannot be
  // opened.
  if (m.epoch != epoch_) return std::unexpected(MlsError::WrongEpoch);
  if (m.sender >= tree_.members.size() || !tree_.members[m.sender]) {
    return std::unexpected(MlsError::NotMember);
  }
  const Bytes ad = app_ad(group_id_, epoch_, m.sender, m.generation);
  Bytes signed_bytes = ad;
  put(signed_bytes, m.ciphertext);
  // The signature over the additional data and ciphertext is checked before decryption, with the
  // key the tree holds for the claimed sender.
  if (!crypto::verify(*tree_.members[m.sender], signed_bytes, m.signature)) {
    return std::unexpected(MlsError::BadSignature);
  }
  auto plain = crypto::chacha_open(app_key(app_secret_, m.sender, m.generation), kZeroNonce, ad,
                                   m.ciphertext);
  if (!plain) return std::unexpected(MlsError::Decrypt);
  return std::move(*plain);
}

}  // namespace wxr::mls
