// Opening a client from its store: the checks that keep an unreadable identity or
// account from being replaced, then the loader in its fixed order. Malformed
// records are skipped and left in the store.
#include <algorithm>

#include "base/wire.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/records.h"
#include "client/store_keys.h"
#include "keys/blake3.h"
#include "messaging/mailbox_host.h"
#include "overlay/mailbox_service.h"

namespace wxr {

namespace k = client::keys;
using client::be32;
using client::be64;
using client::for_each_id;
using client::Id16;
using client::Id32;
using client::utf8_or_empty;

namespace {

client::RandomSource or_os(client::RandomSource random) {
  if (random) return random;
  return [](std::span<std::uint8_t> out) { crypto::fill_random(out); };
}

// The onion router's randomness, drawn from the client's one source.
class SourceRng final : public onion::Rng {
 public:
  explicit SourceRng(client::RandomSource source) : source_(std::move(source)) {}
  void fill(std::span<std::uint8_t> out) override { source_(out); }

 private:
  client::RandomSource source_;
};

std::uint64_t draw_u64(const client::RandomSource& random) {
  ByteArray<8> b{};
  random(b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v;
}

// A fresh store holds nothing but its schema and perhaps an identity seed.
bool holds_other_records(const Store& s) {
  for (const std::string& key : s.keys("")) {
    if (key != k::kSchema && key != k::kIdentity) return true;
  }
  return false;
}

std::optional<SocketAddr> one_addr(ByteView v) {
  wire::Reader r(v);
  const auto a = addr::read_addr(r);
  if (!a) return std::nullopt;
  return *a;
}

// A count byte, then up to min(count, 8) addresses; a record that fails to read
// ends the list (its length is unknown), keeping those read before it.
// The addresses read from v at, at most n of them; an entry whose tag is unknown
// is stepped over (it is as long as one of the two records) so the rest still load.
void read_announced(ByteView v, std::size_t n, std::vector<SocketAddr>& out) {
  constexpr std::size_t kV4Record = 7, kV6Record = 19;
  while (n > 0 && !v.empty()) {
    wire::Reader r(v);
    if (const auto a = addr::read_addr(r)) {
      out.push_back(*a);
      v = v.subspan(v.size() - r.remaining());
      --n;
      continue;
    }
    if (v[0] == 4 || v[0] == 6) return;  // a known tag that runs past the end
    // Whichever record length lets more of the rest read is the entry's.
    std::vector<SocketAddr> best;
    for (const std::size_t skip : {kV4Record, kV6Record}) {
      if (skip > v.size()) continue;
      std::vector<SocketAddr> rest;
      read_announced(v.subspan(skip), n - 1, rest);
      if (rest.size() > best.size()) best = std::move(rest);
    }
    out.insert(out.end(), best.begin(), best.end());
    return;
  }
}

std::vector<SocketAddr> announced(ByteView v) {
  std::vector<SocketAddr> out;
  if (v.empty()) return out;
  read_announced(v.subspan(1), std::min<std::size_t>(v[0], 8), out);
  return out;
}

// The number field of an "lroutes" line: an optional "+", then digits only; any
// other text, and a value past 64 bits, read as 0.
std::uint64_t route_seconds(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string_view> route_word_of(std::string_view w) {
  for (std::string_view known : {"direct", "relay", "lan"}) {
    if (w == known) return known;
  }
  return std::nullopt;
}

}  // namespace

namespace client {

std::string_view open_error_text(OpenError e) {
  switch (e) {
    case OpenError::IdentityUnreadable:
      return "the device identity cannot be read";
    case OpenError::RootUnreadable:
      return "the account root cannot be read";
    case OpenError::AccountListUnreadable:
      return "the account device list cannot be read";
  }
  return "unknown";
}

ConvId direct_conv(const Id32& a, const Id32& b) {
  const auto& [lo, hi] = std::minmax(a, b);
  return derived_id16("wxr/v1/direct-conv", lo, hi);
}

Id32 contact_relay_token(const Secret<32>& secret) {
  return crypto::hkdf<32>("wxr/v1/contact", secret.view(), "relay-token").array();
}

}  // namespace client

// What the checks before opening found.
struct Client::Opening {
  std::optional<Secret<32>> seed;  // the stored identity seed
  std::optional<Secret<32>> root;  // a usable account root seed
  std::optional<account::DeviceList> list;
  bool first_start = false;  // neither a root nor a device list is stored

  static std::expected<Opening, client::OpenError> check(const Store& s) {
    Opening o;
    if (const auto id = s.get(k::kIdentity); id && id->size() == 32) {
      o.seed = Secret<32>::from(*id);
    } else if (holds_other_records(s)) {
      return std::unexpected(client::OpenError::IdentityUnreadable);
    }
    const bool root_stored = client::has_record(s, k::kRoot);
    if (root_stored) {
      const auto root = s.get(k::kRoot);
      if (!root || root->size() != 32) return std::unexpected(client::OpenError::RootUnreadable);
      o.root = Secret<32>::from(*root);
    }
    const bool list_stored = client::has_record(s, k::kAccountList);
    if (list_stored) {
      if (const auto v = s.get(k::kAccountList)) {
        if (auto l = account::DeviceList::decode(*v)) o.list = std::move(*l);
      }
      if (!o.list && !o.root) return std::unexpected(client::OpenError::AccountListUnreadable);
    }
    o.first_start = !root_stored && !list_stored;
    return o;
  }
};

Client::Client(std::unique_ptr<Store> store, ClientConfig config, crypto::Identity identity,
               client::RandomSource random)
    : store_(std::move(store)),
      config_(std::move(config)),
      random_(std::move(random)),
      identity_(std::move(identity)),
      node_(client::node_config(config_), identity_.clone(), random_),
      onion_(identity_.seed(), identity_.public_key(), onion::Mode::Seimbang, 0.0,
             std::make_unique<SourceRng>(random_)) {
  auto relay = std::make_unique<RelayService>(random_);
  relay_ = relay.get();
  auto forward = std::make_unique<ForwardService>(std::move(relay), random_);
  forward_ = forward.get();
  forward->set_mailbox(std::make_unique<MailboxService>(
      std::make_unique<mailbox::MailboxHost>(*store_), random_));
  onion_.set_max_reply_blocks(client::kReplyBlocksPerPeer);
  node_.set_service(node::kind::kRelay, std::move(forward));
  auto dht =
      std::make_unique<DhtService>(dht::Dht(node_.dht_id(), draw_u64(random_), random_), forward_);
  dht_ = dht.get();
  node_.set_service(node::kind::kDht, std::move(dht));
  auto punch = std::make_unique<PunchService>(random_);
  punch_ = punch.get();
  node_.set_service(node::kind::kPunch, std::move(punch));
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, client::OpenError> Client::open(std::unique_ptr<Store> store,
                                                      ClientConfig config,
                                                      client::RandomSource random) {
  auto opening = Opening::check(*store);
  if (!opening) return std::unexpected(opening.error());
  (void)store::migrate(*store);
  random = or_os(std::move(random));
  Secret<32> seed;
  if (opening->seed) {
    seed = std::move(*opening->seed);
  } else {
    random(seed.span());
    (void)store->put(k::kIdentity, seed.view());
  }
  crypto::Identity identity = crypto::Identity::from_seed(seed);
  seed.wipe();

  Client c(std::move(store), std::move(config), std::move(identity), std::move(random));
  c.outbox_ = Outbox::load(*c.store_);
  c.load_state(*opening);
  if (client::has_record(*c.store_, k::kIpProtectRetired))
    (void)c.store_->del(k::kIpProtectRetired);
  if (const auto v = c.store_->get(k::kIpMax))
    c.config_.ip_protect = !(v->size() == 1 && (*v)[0] == 0);
  c.ratchets_ = ratchet::Ratchets::load(*c.store_);
  c.load_settings();
  c.load_contacts();
  c.load_out_states();
  // Each log reads its records on first use: opening reads one a conversation.
  for (auto& [conv, log] : open_logs(*c.store_)) c.t_.logs.insert_or_assign(conv, std::move(log));
  if (auto damaged = c.store_->damaged(); !damaged.empty()) {
    c.queue(ClientEvent::StoreDamaged{std::move(damaged)});
  }
  return c;
}

void Client::load_state(const Opening& opening) {
  invites().load();
  if (config_.accept_helpers && !config_.relay) {
    if (const auto v = store_->get(k::kHelper)) {
      if (const auto a = one_addr(*v)) config_.relay = *a;
    }
  }
  if (const auto v = store_->get(k::kProfileName)) profile_name_ = utf8_or_empty(*v);
  load_account(opening);
  own_account().load();
  load_contact_views();
  load_peers();
  groups().load();
  files().load();
  load_held_receipts();
}

void Client::load_held_receipts() {
  struct Loaded {
    std::uint64_t seq;
    Id32 peer;
    Id16 id;
    Bytes encoded;
  };
  std::vector<Loaded> all;
  for (const std::string& key : store_->keys(k::kHeldReceipt)) {
    // "rcpt/" + 64 hex digits + "/" + 32 hex digits.
    const std::string_view rest = std::string_view(key).substr(k::kHeldReceipt.size());
    if (rest.size() != 64 + 1 + 32 || rest[64] != '/') continue;
    const auto peer = client::bytes_from_hex<32>(rest.substr(0, 64));
    const auto id = client::bytes_from_hex<16>(rest.substr(65));
    const auto v = store_->get(key);
    if (!peer || !id || !v || v->size() <= 8) continue;
    all.push_back({be64(*v, 0), *peer, *id, Bytes(v->begin() + 8, v->end())});
  }
  std::sort(all.begin(), all.end(),
            [](const Loaded& a, const Loaded& b) { return a.seq < b.seq; });
  for (Loaded& r : all) {
    t_.held_receipt_seq = std::max(t_.held_receipt_seq, r.seq + 1);
    // Records already there: the cap drops the oldest beyond it as holding does.
    hold_receipt(r.peer, r.id, r.encoded, true);
  }
}

void Client::load_account(const Opening& opening) {
  if (opening.root) {
    account::Account a = account::Account::create(crypto::Identity::from_seed(*opening.root), id());
    const bool same_root = opening.list && opening.list->root_ed == a.root_public();
    // The account signs its next list on top of the stored one.
    if (same_root) (void)a.adopt(*opening.list);
    own_list_ = same_root ? *opening.list : a.list();
    own_account().set_loaded(std::move(a));
    return;
  }
  if (opening.list) {
    own_list_ = *opening.list;
    return;
  }
  if (!opening.first_start) return;
  Secret<32> seed;
  random_(seed.span());
  (void)store_->put(k::kRoot, seed.view());
  static constexpr std::uint8_t kAuto[] = {0x01};
  (void)store_->put(k::kRootAuto, kAuto);
  account::Account a = account::Account::create(crypto::Identity::from_seed(seed), id());
  (void)store_->put(k::kAccountList, a.list().encode());
  own_list_ = a.list();
  own_account().set_loaded(std::move(a));
}

void Client::load_contact_views() {
  for (const std::string& key : store_->keys(k::kView)) {
    const auto v = store_->get(key);
    if (!v) continue;
    auto list = account::DeviceList::decode(*v);
    if (!list) continue;
    auto view = account::ContactView::create(std::move(*list));
    if (!view) continue;
    const Id32 root = view->pinned_root();
    for (const Id32& device : view->list().active) t_.device_accounts[device] = root;
    t_.contact_views.insert_or_assign(root, std::move(*view));
  }
}

void Client::load_peers() {
  for_each_id<32>(*store_, k::kPeerName,
                  [&](const Id32& p, const Bytes& v) { t_.peer_names[p] = utf8_or_empty(v); });
  for_each_id<32>(*store_, k::kPeerRelay, [&](const Id32& p, const Bytes& v) {
    if (const auto a = one_addr(v)) t_.peer_relays[p] = *a;
  });
  for_each_id<32>(*store_, k::kPeerLast, [&](const Id32& p, const Bytes& v) {
    if (const auto a = one_addr(v)) t_.last_direct[p] = *a;
  });
  for_each_id<32>(*store_, k::kPeerAddrs,
                  [&](const Id32& p, const Bytes& v) { t_.announced_addrs[p] = announced(v); });
}

void Client::load_settings() {
  if (const auto v = store_->get(k::kOnionMode)) {
    if (const auto mode = onion::parse_mode(store::utf8_lossy(*v))) onion_.set_mode(*mode, 0.0);
  }
  const auto relay_flag = store_->get(k::kOnionRelay);
  onion_.set_relay_enabled(!(relay_flag && relay_flag->size() == 1 && (*relay_flag)[0] == 0));
  if (const auto v = store_->get(k::kRelayBudget)) {
    if (const auto b = RelayBudget::decode(*v)) relay_->set_budget(*b);
  }
  const auto routes = store_->get(k::kLastRoutes);
  if (!routes) return;
  const std::string text = store::utf8_lossy(*routes);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    load_route_line(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
  }
}

// "hex id,word,seconds[,...]"; a line with fewer than two commas, a bad id or an
// unknown word is skipped, and a later line for the same id wins.
void Client::load_route_line(std::string_view line) {
  const std::size_t c1 = line.find(',');
  if (c1 == std::string_view::npos) return;
  const std::size_t c2 = line.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return;
  const auto peer = client::crypto_id_from_hex(line.substr(0, c1));
  const auto word = route_word_of(line.substr(c1 + 1, c2 - c1 - 1));
  if (!peer || !word) return;
  const std::string_view number = line.substr(c2 + 1);
  t_.last_routes[*peer] = {*word, route_seconds(number.substr(0, number.find(',')))};
}

void Client::load_contacts() {
  for_each_id<32>(*store_, k::kContact, [&](const Id32& peer, const Bytes& v) {
    if (v.size() != 32) return;
    Secret<32> secret = Secret<32>::from(v);
    install_contact(peer, secret);
    std::vector<Identity32> members{id(), peer};
    std::sort(members.begin(), members.end());
    t_.logs[client::direct_conv(id(), peer)].set_members(std::move(members));
  });
}

void Client::load_out_states() {
  for_each_id<16>(*store_, k::kOutState, [&](const MessageId& msg, const Bytes& v) {
    OutState s = OutState::Queued;
    if (!v.empty()) {
      switch (v[0]) {
        case 1:
          s = OutState::Sent;
          break;
        case 2:
          s = OutState::Delivered;
          break;
        case 3:
          s = OutState::Read;
          break;
        case 9:
          s = OutState::Failed;
          break;
        default:
          break;
      }
    }
    t_.out_states[msg] = s;
  });
}

}  // namespace wxr
