#pragma once
// The engine events: one JSON object with a "type" key for every client event that
// the event pump does not route itself. Every text of an event is made valid UTF-8
// first, so writing the object as text cannot fail. Pure.
#include <string>
#include <type_traits>

#include "client/events.h"
#include "params/params.h"

namespace wxr::api {

// The kinds the pump hands to call media and push-to-talk; they have no conversion.
template <class E>
inline constexpr bool kRoutedKind =
    std::is_same_v<E, ClientEvent::Datagram> || std::is_same_v<E, ClientEvent::MeetMedia>;

[[nodiscard]] Json event_json(const ClientEvent::Contact& e);
[[nodiscard]] Json event_json(const ClientEvent::Connected& e);
[[nodiscard]] Json event_json(const ClientEvent::Disconnected& e);
[[nodiscard]] Json event_json(const ClientEvent::Message& e);
[[nodiscard]] Json event_json(const ClientEvent::Status& e);
[[nodiscard]] Json event_json(const ClientEvent::FileOffered& e);
[[nodiscard]] Json event_json(const ClientEvent::FileComplete& e);
[[nodiscard]] Json event_json(const ClientEvent::ConnectFailed& e);
[[nodiscard]] Json event_json(const ClientEvent::InviteRefused& e);
[[nodiscard]] Json event_json(const ClientEvent::ClockSkew& e);
[[nodiscard]] Json event_json(const ClientEvent::InviteStatus& e);
[[nodiscard]] Json event_json(const ClientEvent::JoinRequest& e);
[[nodiscard]] Json event_json(const ClientEvent::PathValidated& e);
[[nodiscard]] Json event_json(const ClientEvent::ContactAgain& e);
[[nodiscard]] Json event_json(const ClientEvent::VerifyAttested& e);
[[nodiscard]] Json event_json(const ClientEvent::KeyChanged& e);
[[nodiscard]] Json event_json(const ClientEvent::Profile& e);
[[nodiscard]] Json event_json(const ClientEvent::DevicesChanged& e);
[[nodiscard]] Json event_json(const ClientEvent::DeviceRevoked& e);
[[nodiscard]] Json event_json(const ClientEvent::SelfRevoked& e);
[[nodiscard]] Json event_json(const ClientEvent::Account& e);
[[nodiscard]] Json event_json(const ClientEvent::LinkPending& e);
[[nodiscard]] Json event_json(const ClientEvent::GroupJoined& e);
[[nodiscard]] Json event_json(const ClientEvent::GroupChanged& e);
[[nodiscard]] Json event_json(const ClientEvent::Progress& e);
[[nodiscard]] Json event_json(const ClientEvent::FileStatus& e);
[[nodiscard]] Json event_json(const ClientEvent::XferDiag& e);
[[nodiscard]] Json event_json(const ClientEvent::BlobHeld& e);
[[nodiscard]] Json event_json(const ClientEvent::Mailbox& e);
[[nodiscard]] Json event_json(const ClientEvent::Typing& e);
[[nodiscard]] Json event_json(const ClientEvent::Wake& e);
[[nodiscard]] Json event_json(const ClientEvent::HistorySync& e);
[[nodiscard]] Json event_json(const ClientEvent::DirectConsentNeeded& e);
[[nodiscard]] Json event_json(const ClientEvent::Rendezvous& e);
[[nodiscard]] Json event_json(const ClientEvent::ConnectProgress& e);
[[nodiscard]] Json event_json(const ClientEvent::CodeResolved& e);
[[nodiscard]] Json event_json(const ClientEvent::GuestSession& e);
[[nodiscard]] Json event_json(const ClientEvent::CodeFailed& e);
[[nodiscard]] Json event_json(const ClientEvent::Diag& e);
[[nodiscard]] Json event_json(const ClientEvent::Meet& e);
[[nodiscard]] Json event_json(const ClientEvent::StoreDamaged& e);
[[nodiscard]] Json event_json(const ClientEvent::LinkOutcome& e);
Json event_json(const ClientEvent::Datagram&) = delete;
Json event_json(const ClientEvent::MeetMedia&) = delete;

// The compact text of an engine event.
[[nodiscard]] std::string event_text(const Json& event);

}  // namespace wxr::api
