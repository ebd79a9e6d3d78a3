#pragma once
// Clients in SimNet that know each other as contacts from their stores (as after
// an earlier session) and dial each other when started, with the file-transfer
// steps tests and benchmarks drive: starting a download, running until a
// condition holds.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/store_keys.h"
#include "client/testing/simnet.h"

namespace wxr::client::testing {

inline Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

struct Mesh {
  SimNet net;
  std::vector<Id32> ids;

  Mesh(std::uint64_t seed, std::vector<ClientConfig> configs,
       const std::vector<std::pair<std::size_t, std::size_t>>& links,
       wxr::testing::LinkConfig link = {.delay_us = 10'000})
      : net(seed, link) {
    for (std::size_t i = 0; i < configs.size(); ++i) {
      net.add_client(addr(i), configs[i]);
      ids.push_back(net.client(i).id());
    }
    for (const auto& [a, b] : links) {
      const ByteArray<32> secret{0x40, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
      befriend(a, b, secret);
      befriend(b, a, secret);
    }
    for (std::size_t i = 0; i < configs.size(); ++i) net.restart(i);
  }
  static SocketAddr addr(std::size_t i) {
    return SocketAddr::v4({10, 0, 0, static_cast<std::uint8_t>(2 + i)}, 4000);
  }
  void befriend(std::size_t i, std::size_t peer, const ByteArray<32>& s) {
    Store& st = *net.store(i);
    if (!st.put(keys::key(keys::kContact, ids[peer]), s) ||
        !st.put(keys::key(keys::kPeerAddrs, ids[peer]), addr_record(addr(peer)))) {
      throw std::runtime_error("Mesh: store refused a contact");
    }
  }
  Client& c(std::size_t i) { return net.client(i); }
  bool connected(std::size_t a, std::size_t b) {
    return c(a).tables().connection_index.contains(ids[b]) &&
           c(b).tables().connection_index.contains(ids[a]);
  }
  void start_download(std::size_t i, const files::Manifest& m, const std::string& path,
                      std::vector<Id32> peers) {
    net.post(i, [&m, path, peers](Client& c, std::uint64_t now) {
      if (!c.files().download_to(m, path, peers))
        throw std::runtime_error("Mesh: download refused");
      c.files().schedule_downloads(now);
    });
  }
  // Runs in steps until pred holds or limit passed; whether it held.
  template <class Pred>
  bool run_until(Pred pred, std::uint64_t limit, std::uint64_t step = 100'000) {
    for (std::uint64_t t = 0; t < limit; t += step) {
      if (pred()) return true;
      net.run_for(step);
    }
    return pred();
  }
  std::uint64_t have(std::size_t i, const FileId& f) {
    const auto p = c(i).files().download_progress(f);
    return p ? p->first : 0;
  }
};

}  // namespace wxr::client::testing
