#pragma once
// What the client reports to its host. Operations queue events while they run; the
// network task takes them out, oldest first, after every step. An event owns its
// data; a word is one of the program's own fixed texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "messaging/files.h"

namespace wxr {

struct ClientEvent {
  using Id32 = ByteArray<32>;
  using Id16 = ByteArray<16>;

  struct Contact {
    Id32 identity{};
    std::string safety_code;
  };
  struct Connected {
    Id32 identity{};
    bool relayed = false;
  };
  struct Disconnected {
    Id32 identity{};
  };
  struct Message {
    Id16 conv{};
    Id32 from{};
    Id16 id{};
    Bytes body;
  };
  struct Status {
    Id16 id{};
    Id32 to{};
    std::uint8_t state = 0;
  };
  struct FileOffered {
    Id16 conv{};
    Id32 from{};
    files::Manifest manifest;
    std::string name;
  };
  struct FileComplete {
    Id32 file{};
  };
  struct ConnectFailed {
    Id32 key{};
  };
  struct InviteRefused {
    std::string_view reason;
  };
  struct ClockSkew {
    std::int64_t peer_ahead_s = 0;
  };
  struct InviteStatus {
    Id32 inviter{};
    std::string_view reason;
    std::optional<Id16> group;
  };
  struct JoinRequest {
    Id16 target{};
    Id32 identity{};
  };
  struct PathValidated {
    Id32 identity{};
  };
  struct ContactAgain {
    Id32 identity{};
  };
  struct VerifyAttested {
    Id32 identity{};
  };
  struct KeyChanged {
    Id32 identity{};
    bool was_verified = false;
  };
  struct Profile {
    Id32 identity{};
    std::string name;
  };
  struct DevicesChanged {
    Id32 account{};
    std::vector<Id32> added;
    std::vector<Id32> revoked;
  };
  struct DeviceRevoked {
    Id32 device{};
  };
  struct SelfRevoked {};
  struct Account {};
  struct LinkPending {
    Id32 device{};
    std::uint64_t unlock_at = 0;  // unix seconds
  };
  struct GroupJoined {
    Id16 conv{};
    std::string name;
  };
  struct GroupChanged {
    Id16 conv{};
  };
  struct Progress {
    Id32 file{};
    std::uint64_t have = 0;
    std::uint64_t total = 0;
  };
  struct FileStatus {
    Id32 file{};
    std::uint64_t have_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t rate_bps = 0;
    std::uint32_t sources = 0;
    bool waiting = false;
  };
  struct XferDiag {
    std::uint32_t downloads = 0;
    std::uint32_t uploads = 0;
    std::uint64_t down_bps = 0;
    std::uint64_t up_bps = 0;
    std::string_view path;
    std::uint64_t rtt_ms = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t lost = 0;
    std::uint64_t sent = 0;
  };
  struct BlobHeld {
    Id32 file{};
    Id32 holder{};
    std::uint64_t chunks = 0;
    std::uint64_t total = 0;
  };
  struct Mailbox {
    std::uint32_t count = 0;
  };
  struct Typing {
    Id32 identity{};
    Id16 conv{};
    bool on = false;
    std::uint8_t state = 0;
  };
  struct Wake {
    Id32 identity{};
    Bytes token;
  };
  struct HistorySync {
    Id32 from{};
    std::uint32_t have = 0;
    std::uint32_t total = 0;
    bool done = false;
    bool failed = false;
    std::uint32_t chats = 0;
    std::uint32_t messages = 0;
  };
  struct DirectConsentNeeded {
    Id32 identity{};
    bool nearby = false;
  };
  struct Rendezvous {
    Id32 token{};
    std::vector<SocketAddr> candidates;
    std::uint32_t cands = 0;
    bool symmetric = false;
  };
  struct ConnectProgress {
    Id32 peer{};
    std::string_view stage;
    std::uint64_t ms = 0;
  };
  struct CodeResolved {
    Id32 inviter{};
    std::optional<Id16> group;
  };
  struct GuestSession {
    Id32 identity{};
    Id16 target{};
    bool host = false;
  };
  struct CodeFailed {
    std::string reason;
  };
  struct Diag {
    std::string line;
  };
  struct Datagram {
    Id32 peer{};
    Bytes bytes;
  };
  struct Meet {
    Id32 peer{};
    Bytes data;
    bool reliable = false;
  };
  struct MeetMedia {
    Id32 peer{};
    Bytes data;
  };
  // Records found at open that would not open (their file names: the key of a
  // damaged record cannot be read); they stay on disk, everything else loaded.
  struct StoreDamaged {
    std::vector<std::string> files;
  };
  // How a link of this device to inviter's account ended.
  struct LinkOutcome {
    enum class Result : std::uint8_t { Approved, Refused, TimedOut };
    Id32 inviter{};
    Result result = Result::Approved;
  };

  // The kinds in their numbered order: the index of v is the kind number.
  std::variant<Contact, Connected, Disconnected, Message, Status, FileOffered, FileComplete,
               ConnectFailed, InviteRefused, ClockSkew, InviteStatus, JoinRequest, PathValidated,
               ContactAgain, VerifyAttested, KeyChanged, Profile, DevicesChanged, DeviceRevoked,
               SelfRevoked, Account, LinkPending, GroupJoined, GroupChanged, Progress, FileStatus,
               XferDiag, BlobHeld, Mailbox, Typing, Wake, HistorySync, DirectConsentNeeded,
               Rendezvous, ConnectProgress, CodeResolved, GuestSession, CodeFailed, Diag, Datagram,
               Meet, MeetMedia, StoreDamaged, LinkOutcome>
      v;

  [[nodiscard]] std::size_t kind() const { return v.index(); }
};

namespace client {

inline constexpr std::size_t kEventKinds = std::variant_size_v<decltype(ClientEvent::v)>;
static_assert(kEventKinds == 44);

// The host's word of each kind, by kind number; empty for the raw media datagram,
// which becomes no notification.
inline constexpr std::array<std::string_view, kEventKinds> kHostWords{"contact",
                                                                      "connected",
                                                                      "disconnected",
                                                                      "message",
                                                                      "status",
                                                                      "fileOffered",
                                                                      "fileComplete",
                                                                      "connectFailed",
                                                                      "inviteRefused",
                                                                      "clockSkew",
                                                                      "inviteStatus",
                                                                      "joinRequest",
                                                                      "connected",
                                                                      "contactAgain",
                                                                      "verifyAttested",
                                                                      "keyChanged",
                                                                      "profile",
                                                                      "devicesChanged",
                                                                      "deviceRevoked",
                                                                      "selfRevoked",
                                                                      "account",
                                                                      "linkPending",
                                                                      "groupJoined",
                                                                      "groupChanged",
                                                                      "progress",
                                                                      "fileStatus",
                                                                      "xferDiag",
                                                                      "blobHeld",
                                                                      "mailbox",
                                                                      "typing",
                                                                      "wake",
                                                                      "historySync",
                                                                      "directConsentNeeded",
                                                                      "rendezvous",
                                                                      "connectProgress",
                                                                      "codeResolved",
                                                                      "guestSession",
                                                                      "codeFailed",
                                                                      "diag",
                                                                      "",
                                                                      "meet",
                                                                      "meetMedia",
                                                                      "storeDamaged",
                                                                      "linkOutcome"};

// The host word of the event's kind; nothing for the raw media datagram.
[[nodiscard]] inline std::optional<std::string_view> host_word(const ClientEvent& e) {
  const std::string_view w = kHostWords[e.kind()];
  if (w.empty()) return std::nullopt;
  return w;
}

}  // namespace client
}  // namespace wxr
