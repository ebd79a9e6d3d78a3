#include "overlay/mailbox_service.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/wire.h"
#include "overlay/forward.h"
#include "overlay/node_wire.h"

namespace wxr {

namespace {

ByteView cookie_label() { return as_bytes(std::string_view(mbox::kCookieLabel)); }

mailbox::BoxId box_of(ByteView datagram) {
  mailbox::BoxId box{};
  std::copy_n(datagram.begin() + 3, box.size(), box.begin());
  return box;
}

}  // namespace

Bytes mailbox_datagram(const mailbox::BoxId& box, const mailbox::MbMsg& msg) {
  wire::Writer w = wire::prefix(node::kind::kRelay);
  w.put_u8(forward::sub::kMailbox).put(box).put(msg.encode());
  return std::move(w).finish();
}

bool report_mailbox(Node& node, const SocketAddr& from, ByteView datagram) {
  if (datagram.size() <= mbox::kHead) return false;
  auto msg = mailbox::MbMsg::decode(datagram.subspan(mbox::kHead));
  if (!msg) return false;
  node.emit(NodeEvent{NodeEvent::Mailbox{from, std::move(*msg), box_of(datagram)}});
  return true;
}

MailboxService::MailboxService(std::unique_ptr<mailbox::MailboxHost> host, RandomSource random)
    : MailboxService(std::move(host), Limits{}, std::move(random)) {}

MailboxService::MailboxService(std::unique_ptr<mailbox::MailboxHost> host, Limits limits,
                               RandomSource random)
    : host_(std::move(host)), limits_(limits), cookies_(std::move(random)) {}

bool MailboxService::on(const Node& node) {
  return node.config().help_others && node.help_now() && node.config().host_mailboxes;
}

bool MailboxService::count(std::uint64_t now, const SocketAddr& from) {
  const std::uint64_t hour = now / mbox::kHourUs;
  if (per_ip_.size() > limits_.prune_at) {
    std::erase_if(per_ip_, [hour](const auto& kv) { return kv.second.hour != hour; });
  }
  const mailbox::IpKey key = mailbox::ip_key(from);
  auto it = per_ip_.find(key);
  if (it == per_ip_.end()) {
    if (per_ip_.size() >= limits_.max_counters) return false;
    per_ip_.emplace(key, Count{hour, 1});
    return true;
  }
  Count& c = it->second;
  if (c.hour != hour) {
    c = Count{hour, 1};
    return true;
  }
  if (c.count >= limits_.per_hour) return false;
  ++c.count;
  return true;
}

void MailboxService::send_cookie(Node& node, std::uint64_t now, const SocketAddr& to,
                                 const mailbox::BoxId& box) {
  const Cookie c = cookies_.issue(now / 1'000'000, to, cookie_label());
  mailbox::CookieMsg m;
  std::copy(c.begin(), c.end(), m.cookie.begin());
  node.send_on_path(Path::direct(to), mailbox_datagram(box, mailbox::MbMsg{m}));
  ++counters_.cookies_sent;
}

void MailboxService::handle(Node& node, RelayService* relay, std::uint64_t now,
                            const SocketAddr& from, ByteView datagram) {
  if (datagram.size() <= mbox::kHead) {
    ++counters_.dropped;
    return;
  }
  if (!relay || !relay->relay_charge(node.config(), now, datagram.size() - node::kPrefixLen)) {
    ++counters_.over_budget;
    return;
  }
  if (!count(now, from)) {
    ++counters_.over_rate;
    return;
  }
  auto msg = mailbox::MbMsg::decode(datagram.subspan(mbox::kHead));
  if (!msg) {
    ++counters_.dropped;
    return;
  }
  const mailbox::BoxId box = box_of(datagram);
  const std::uint64_t secs = now / 1'000'000;
  std::optional<SocketAddr> depositor;
  const auto cookie_ok = [&](const mailbox::Cookie16& cookie) {
    return cookies_.check(secs, from, cookie_label(), cookie);
  };
  if (std::holds_alternative<mailbox::Deposit>(msg->body)) {
    // Always answered with a cookie: a deposit is served only once the sender has
    // shown it receives at its address.
    return send_cookie(node, now, from, box);
  }
  if (const auto* d = std::get_if<mailbox::DepositWithCookie>(&msg->body)) {
    if (!cookie_ok(d->cookie)) return send_cookie(node, now, from, box);
    depositor = from;
  } else if (const auto* f = std::get_if<mailbox::Fetch>(&msg->body)) {
    if (!cookie_ok(f->cookie)) return send_cookie(node, now, from, box);
  }
  auto answer = mailbox::MbMsg::serve_from(*msg, *host_, secs, depositor, {});
  if (!answer) {
    node.emit(NodeEvent{NodeEvent::Mailbox{from, std::move(*msg), box}});
    ++counters_.reported;
    return;
  }
  node.send_on_path(Path::direct(from), mailbox_datagram(box, *answer));
  ++counters_.served;
}

}  // namespace wxr
