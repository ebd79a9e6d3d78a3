#pragma once
// The TCP socket steps that the fallback plane and the mesh node share: a listening
// socket bound the engine's way, and a connect bounded in time.
#include <asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "runtime/runtime.h"

namespace wxr::tcp {

using Acceptor = std::shared_ptr<asio::ip::tcp::acceptor>;

// A listening socket on `local`, registered with the runtime behind `ex`: for IPv6
// IPV6_V6ONLY is switched off (IPv4 peers arrive as ::ffff:a.b.c.d), SO_REUSEADDR is
// on. Errors are the system's, of socket creation, an option, the bind or the listen;
// nothing is left open then.
[[nodiscard]] std::expected<Acceptor, std::error_code> listen(const runtime::Executor& ex,
                                                              const SocketAddr& local, int backlog);

// Why a dial failed: the system's error, or no answer within the limit.
struct DialError {
  std::error_code code;  // empty for a timeout
  bool timeout = false;
};

// Opens a connection to `dest` within `limit`; the attempt is cancelled when the
// limit passes first. The address is used exactly as given (no mapping). Runs on the
// runtime's worker.
[[nodiscard]] runtime::Task<std::expected<asio::ip::tcp::socket, DialError>> dial(
    SocketAddr dest, runtime::Duration limit);

// A writer's next batch: `first`, then the frames already waiting behind it while the
// batch holds less than `max_bytes`, so that they leave in one write. Clears batch
// first; the batch's size in bytes.
inline std::size_t take_batch(runtime::Receiver<Bytes>& rx, Bytes first, std::vector<Bytes>& batch,
                              std::size_t max_bytes) {
  batch.clear();
  std::size_t size = first.size();
  batch.push_back(std::move(first));
  while (size < max_bytes) {
    auto more = rx.try_recv();
    if (!more) break;
    size += more->size();
    batch.push_back(std::move(*more));
  }
  return size;
}

}  // namespace wxr::tcp
