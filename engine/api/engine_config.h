#pragma once
// How Engine::create reads its configuration and the profile's port file. Pure but
// for the port file; used by the engine and its tests.
#include <cstdint>
#include <expected>
#include <string>

#include "client/client_api_seams.h"
#include "client/config.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api {

// The client's settings: the configuration's relay, bootstrap and flags (a value
// that is not an object reads as {}) with the relay service's fixed budgets.
// Invalid argument with the text of a relay or bootstrap entry that is not a socket
// address.
[[nodiscard]] std::expected<ClientConfig, EngineError> client_settings(const Json& config);

// "port" when it is a non-negative integer (invalid argument "port" above 65,535),
// otherwise the port file of data_dir.
[[nodiscard]] std::expected<std::uint16_t, EngineError> config_port(const Json& config,
                                                                    const std::string& data_dir);

// "<data_dir>/port" read as 0..65,535 between white space; 0 when missing or not
// such a number.
[[nodiscard]] std::uint16_t read_port_file(const std::string& data_dir);
// Replaces the port file with the port's digits; a failure is ignored (the next
// start then binds a system port).
void write_port_file(const std::string& data_dir, std::uint16_t port);

// "ipHideDefault" as a mode; unverified when absent, not a string or not a mode.
[[nodiscard]] client::IpMode default_ip_mode(const Json& config);

}  // namespace wxr::api
