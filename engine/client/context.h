#pragma once
// What an area of the client reaches besides its own tables: the parts all areas
// share (store, node, outbox, event queue, randomness, the time of the input,
// config, identity) and, for what another area owns, that area's public operations
// through the client. An area holds one Context; the client points it at itself
// whenever it hands the area out, so a moved client never leaves an area behind.
#include <cstdint>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "client/events.h"

namespace wxr {

class Client;
class Node;
class Outbox;
class Store;
struct ClientConfig;
namespace crypto {
class Identity;
}

namespace client {

class Context {
 public:
  Context() = default;

  [[nodiscard]] Store& store() const;
  [[nodiscard]] Node& node() const;
  [[nodiscard]] Outbox& outbox() const;
  template <class E>
  void queue(E event) const {
    push(ClientEvent{std::move(event)});
  }
  // A draw from the client's one random source.
  void random(std::span<std::uint8_t> out) const;
  // The time of the input being handled, and of the last input taken (µs).
  [[nodiscard]] std::uint64_t now() const;
  [[nodiscard]] std::uint64_t last_input() const;
  [[nodiscard]] const ClientConfig& config() const;
  [[nodiscard]] const crypto::Identity& identity() const;
  [[nodiscard]] const ByteArray<32>& id() const;
  // The other areas, and the operations still on the client.
  [[nodiscard]] Client& client() const { return *client_; }

 private:
  friend class ::wxr::Client;
  void push(ClientEvent event) const;
  Client* client_ = nullptr;
};

}  // namespace client
}  // namespace wxr
