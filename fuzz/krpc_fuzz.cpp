// KRPC messages as a node receives them: the envelope, every accessor, the query
// argument readers with a fixed token secret and sender, and the answer that
// echoes the querier's transaction id, which must read back as a response.
//
// Between inputs it keeps only the token secret, built before the first input and only
// read.
#include <cstddef>
#include <cstdint>

#include "overlay/mainline_msg.h"

namespace {

using namespace wxr;
using namespace wxr::mainline;

const TokenSecret& fixed_secret() {
  static const TokenSecret s(ByteArray<32>{7});
  return s;
}

void answer(const Krpc& m, const SocketAddr& from) {
  auto q = m.query();
  if (!q) return;
  const B& a = *q->args;
  auto target = id_arg(a, "target");
  (void)id_arg(a, "info_hash");
  (void)read_announce(a, from, fixed_secret());
  auto put = read_put(a, from, fixed_secret());
  if (put && !put->verify()) __builtin_trap();
  if (const B::Dict* d = a.as_dict()) {
    // With the right token a put is refused exactly when its item is unusable.
    B::Dict with_token = *d;
    with_token.insert_or_assign("token", B(token_for(fixed_secret(), from)));
    auto item = item_from_put(B(with_token));
    auto ok = read_put(B(std::move(with_token)), from, fixed_secret());
    if (ok.has_value() != (item && item->verify())) __builtin_trap();
    if (ok && !(*ok == *item)) __builtin_trap();
  }

  const Bytes nodes = target ? compact_node(*target, from) : Bytes{};
  const Bytes reply =
      response(NodeId{}, q->tid, from, get_values(nodes, token_for(fixed_secret(), from), nullptr));
  auto back = Krpc::parse(reply);
  if (!back || back->kind() != Kind::Response) __builtin_trap();
  if (back->ip() != from.unmapped()) __builtin_trap();
  if (!token_ok(fixed_secret(), back->values()->get("token"), from)) __builtin_trap();
  if (target && back->nodes().size() != 1) __builtin_trap();

  auto err = Krpc::parse(error(q->tid, KrpcError::Invalid));
  if (!err || err->kind() != Kind::Error) __builtin_trap();
}

void read_reply(const Krpc& m) {
  (void)m.reply_tid();
  (void)m.ip();
  (void)m.responder_id();
  (void)m.nodes();
  (void)m.token();
  if (const B* r = m.values()) {
    auto k = r->array_at<kKeyLen>("k");
    if (k) {
      if (auto item = item_from_response(*r, *k, {}, target(*k, {}))) {
        if (!item->verify()) __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fixed_secret();  // built before the first input, not by the first query
  auto m = Krpc::parse(ByteView(data, size));
  if (!m) return 0;
  const SocketAddr from = SocketAddr::v4({192, 0, 2, 1}, 6881);
  if (m->kind() == Kind::Query) {
    answer(*m, from);
  } else {
    read_reply(*m);
  }
  return 0;
}
