#include "client/context.h"

#include "client/client.h"

namespace wxr::client {

Store& Context::store() const { return *client_->store_; }
Node& Context::node() const { return client_->node_; }
Outbox& Context::outbox() const { return client_->outbox_; }
void Context::push(ClientEvent event) const { client_->events_.push_back(std::move(event)); }
void Context::random(std::span<std::uint8_t> out) const { client_->random_(out); }
std::uint64_t Context::now() const { return client_->now_; }
std::uint64_t Context::last_input() const { return client_->last_input_; }
const ClientConfig& Context::config() const { return client_->config_; }
const crypto::Identity& Context::identity() const { return client_->identity_; }
const ByteArray<32>& Context::id() const { return client_->identity_.public_key(); }

}  // namespace wxr::client
