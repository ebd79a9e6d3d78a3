#include "client/state.h"

#include <algorithm>

#include "base/wire.h"

namespace wxr::client {

Bytes MultiInvite::encode() const {
  wire::Writer w;
  w.put_u8(kind).put(target).put_u64(expiry).put_u32(use_limit).put_u32(uses).put_u8(flags);
  w.put(psk.view());
  return std::move(w).finish();
}

std::optional<MultiInvite> MultiInvite::decode(ByteView record) {
  if (record.size() != kRecordLen || record[0] > 4) return std::nullopt;
  wire::Reader r(record);
  MultiInvite m;
  m.kind = *r.u8();
  m.target = *r.array<16>();
  m.expiry = *r.u64();
  m.use_limit = *r.u32();
  m.uses = *r.u32();
  m.flags = *r.u8();
  m.psk = Secret<32>::from(*r.bytes(32));
  return m;
}

void add_observation(std::vector<natview::Observation>& list, const SocketAddr& reporter,
                     const SocketAddr& observed) {
  const bool known = std::any_of(list.begin(), list.end(), [&](const natview::Observation& o) {
    return o.observer == reporter;
  });
  if (known) return;
  if (list.size() >= kMaxObservations) list.erase(list.begin());
  list.push_back({reporter, observed});
}

}  // namespace wxr::client
