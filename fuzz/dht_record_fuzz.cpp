// DHT record bodies: u64 time in seconds, then one record body. A body that reads
// must write back to one that reads as the same record, and the record store must
// treat a record consistently whether offered once or twice.
//
// Keeps nothing between inputs. The record store is made per input.
#include <cstddef>
#include <cstdint>

#include "base/wire.h"
#include "overlay/dht_record.h"
#include "overlay/dht_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  wire::Reader r(ByteView(data, size));
  auto now = r.u64();
  if (!now) return 0;
  auto rec = dht::Record::read_body(r);
  if (!rec) return 0;
  if (rec->value.size() > dht::RECORD_MAX_VALUE) __builtin_trap();

  wire::Writer w;
  dht::Record::write_body(*rec, w);
  if (w.size() != 144 + wire::varint_len(rec->value.size()) + rec->value.size()) __builtin_trap();
  wire::Reader again(w.bytes());
  auto back = dht::Record::read_body(again);
  if (!back || *back != *rec || !again.at_end()) __builtin_trap();

  const bool ok = rec->acceptable(*now);
  if (ok && !rec->verify(*now)) __builtin_trap();
  dht::RecordStore store;
  const auto ip = dht::IpAddr::of(SocketAddr::v4({192, 0, 2, 1}, 1));
  if (store.store(*rec, *now, ip, ip) != ok) __builtin_trap();
  if (store.store(*rec, *now, ip, ip) != ok) __builtin_trap();
  if (store.size() != (ok ? 1u : 0u)) __builtin_trap();
  if (ok && (store.serve(rec->key(), *now) == nullptr || store.owner_count(ip) != 1)) {
    __builtin_trap();
  }
  store.sweep_expired(*now);
  return 0;
}
