#pragma once
// The reliable connection to one peer over a packet session: ordered byte streams
// with retransmission, unreliable labelled datagrams, acknowledgements, loss
// detection, RTT estimation, BBR congestion control with pacing, path validation
// and migration, keep-alives, an idle close and a close code.
//
// Sans-I/O: the owner feeds received packets (recv), asks for packets to send
// (poll_transmit) until it yields nothing, calls on_timeout when next_timeout comes
// due and drains the event queue. Times are microseconds of the engine clock.
// Not thread-safe; one connection belongs to the network task.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/fifo.h"
#include "transport/cc.h"
#include "transport/frame.h"
#include "transport/session.h"

namespace wxr {

struct ConnSettings {
  std::uint64_t keepalive_min = 15'000'000;
  std::uint64_t keepalive_max = 240'000'000;
  std::uint64_t idle_timeout = 600'000'000;
  // Not enforced here: the owner compares a send stream's unacked() with it before
  // queuing more data on that stream.
  std::uint64_t max_unacked = 8'388'608;
};

// Where the connection's packets travel. Equal when every field is equal (IPv6
// flow information and scope id included).
struct Path {
  struct Direct {
    SocketAddr addr;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  // Through a relay that forwards packets under a 32-byte forwarding name.
  struct Relayed {
    SocketAddr relay;
    ByteArray<32> name{};
    friend bool operator==(const Relayed&, const Relayed&) = default;
  };
  std::variant<Direct, Relayed> v;

  static Path direct(const SocketAddr& a) { return Path{Direct{a}}; }
  static Path relayed(const SocketAddr& relay, const ByteArray<32>& name) {
    return Path{Relayed{relay, name}};
  }
  friend bool operator==(const Path&, const Path&) = default;
};

enum class CloseReason : std::uint8_t { Idle = 0, Peer = 1, Local = 2 };

struct ConnEvent {
  struct StreamReadable {
    std::uint64_t id;
    friend bool operator==(const StreamReadable&, const StreamReadable&) = default;
  };
  // Every byte up to the stream's final size was delivered.
  struct StreamFinished {
    std::uint64_t id;
    friend bool operator==(const StreamFinished&, const StreamFinished&) = default;
  };
  struct Datagram {
    std::uint64_t label;
    Bytes data;
    friend bool operator==(const Datagram&, const Datagram&) = default;
  };
  struct PathValidated {
    Path path;
    friend bool operator==(const PathValidated&, const PathValidated&) = default;
  };
  // Idle (code 0) or Peer (the peer's code). A local close queues no event.
  struct Closed {
    CloseReason reason;
    std::uint64_t code;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  std::variant<StreamReadable, StreamFinished, Datagram, PathValidated, Closed> v;

  template <class T>
  ConnEvent(T value) : v(std::move(value)) {}  // NOLINT: implicit by design
  friend bool operator==(const ConnEvent&, const ConnEvent&) = default;
};

// Why recv refused a packet: the session's open error or the frame parser's.
enum class ConnError : std::uint8_t {
  Truncated = 0,
  Malformed = 1,  // also a packet number of 2^64 - 2 or more
  Invalid = 3,
  Replay = 4,
  Decrypt = 5,
};

struct Transmit {
  Path path;
  Bytes datagram;
};

struct ConnStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_dropped = 0;  // failed to open or parse
  std::uint64_t keepalive_pings = 0;
  std::uint64_t spurious_losses = 0;
  // Packets left unacknowledged because a stream frame in them hit a receive memory
  // or segment limit; the peer sends their data again.
  std::uint64_t packets_refused = 0;
  // Map entries and ranges visited while handling acknowledgements: what an Ack
  // costs does not depend on how many packet numbers its ranges span.
  std::uint64_t ack_work = 0;
};

namespace conn {
inline constexpr std::uint64_t kDatagramUnit = 1232;  // the window counts in these
inline constexpr std::size_t kFrameBudget = 1180;
inline constexpr std::size_t kFrameReserve = 24;  // room for a stream frame's header
inline constexpr std::size_t kMaxDatagram = 1174;
inline constexpr std::size_t kMaxQueuedDatagrams = 256;
// A stream's send buffer gathers small writes into one chunk up to this size.
inline constexpr std::size_t kQueueChunk = 64 << 10;
inline constexpr std::size_t kMaxPathFramesForResponse = 7;
inline constexpr std::size_t kMaxRanges = 32;
inline constexpr std::size_t kMaxRecvStreams = 8;
inline constexpr std::uint64_t kMaxAhead = 33'554'432;
inline constexpr std::uint64_t kMaxStreamBuffer = 33'555'612;
inline constexpr std::size_t kMaxSegments = 4096;
inline constexpr std::uint64_t kSegmentOverhead = 64;
inline constexpr std::uint64_t kMaxReorderMemory = 16'777'216 - kSegmentOverhead;
inline constexpr std::size_t kMaxLostRecords = 1024;
inline constexpr std::uint64_t kAckDelay = 5000;
inline constexpr std::uint64_t kMaxAckDelayAllowance = 5000;

// Received packet numbers as up to 32 disjoint ranges, highest first.
class RecvRanges {
 public:
  void insert(std::uint64_t pn);
  [[nodiscard]] const std::vector<AckRange>& ranges() const { return ranges_; }
  [[nodiscard]] bool empty() const { return ranges_.empty(); }

 private:
  std::vector<AckRange> ranges_;
};

// Smoothed round-trip time and its variance, in integer microseconds.
struct RttEstimate {
  std::uint64_t srtt = 100'000;
  std::uint64_t var = 50'000;
  bool has_sample = false;
  // Sample s with the peer's ack delay d; returns the adjusted sample.
  std::uint64_t update(std::uint64_t s, std::uint64_t d);
};
}  // namespace conn

class Conn {
 public:
  // Takes the session over. Nothing received or acknowledged yet; last send, last
  // receive, keep-alive anchor and pacing release are now.
  Conn(Session session, Path path, std::uint64_t now, ConnSettings settings = {});

  // One session packet that arrived on path. On failure the packet counts as dropped
  // and has no other effect on the connection.
  [[nodiscard]] std::expected<void, ConnError> recv(std::uint64_t now, const Path& path,
                                                    ByteView packet);
  // The next datagram to send and its path; call until it yields nothing.
  [[nodiscard]] std::optional<Transmit> poll_transmit(std::uint64_t now);
  // The same with the datagram written to a caller buffer (its contents replaced, its
  // capacity reused): the path, or nothing with datagram left as it was. A buffer
  // with 1,215 bytes of capacity makes a send allocation-free once the connection
  // is warm.
  [[nodiscard]] std::optional<Path> poll_transmit_into(std::uint64_t now, Bytes& datagram);
  // Timer work: idle close, loss detection, probe timeout, keep-alive.
  void on_timeout(std::uint64_t now);
  // The earliest deadline; 0 (already due) while a Close waits to go out; nothing
  // when closed with no Close waiting.
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const;
  // Oldest event first.
  [[nodiscard]] std::optional<ConnEvent> poll_event();

  void stream_send(std::uint64_t id, ByteView bytes);
  // All readable bytes of the stream, empty when none or the stream is unknown.
  [[nodiscard]] Bytes stream_read(std::uint64_t id);
  // The same into out (its contents replaced); the stream keeps out's old buffer for
  // the bytes that come next, so a reader that reuses one buffer allocates nothing.
  void stream_read_into(std::uint64_t id, Bytes& out);
  // A datagram over 1,174 bytes is dropped; a full queue (256) drops its oldest.
  void send_datagram(std::uint64_t label, ByteView bytes);
  // Validates path with a fresh challenge (nothing when it is the current path).
  void probe_path(const Path& path);
  // Queues one Close with the code and closes locally; no event.
  void close(std::uint64_t code);

  [[nodiscard]] const Path& path() const { return path_; }
  [[nodiscard]] bool is_closed() const { return closed_.has_value(); }
  [[nodiscard]] std::optional<std::pair<CloseReason, std::uint64_t>> close_state() const {
    return closed_;
  }
  [[nodiscard]] std::uint64_t srtt() const { return rtt_.srtt; }
  [[nodiscard]] std::uint64_t rtt_var() const { return rtt_.var; }
  [[nodiscard]] const Bbr& bbr() const { return bbr_; }
  [[nodiscard]] std::uint64_t cwnd() const { return bbr_.cwnd(); }
  [[nodiscard]] const ConnStats& stats() const { return stats_; }
  [[nodiscard]] const ConnSettings& settings() const { return settings_; }
  [[nodiscard]] std::uint64_t unacked(std::uint64_t id) const;
  [[nodiscard]] std::uint64_t keepalive_interval() const { return keepalive_interval_; }
  // The owner's keep-alive controls: a shorter interval while a path is doubted,
  // held (not doubled) until a time, and a ping at the next transmit.
  void set_keepalive_interval(std::uint64_t us) { keepalive_interval_ = us; }
  [[nodiscard]] std::uint64_t keepalive_hold_until() const { return keepalive_hold_until_; }
  void set_keepalive_hold_until(std::uint64_t us) { keepalive_hold_until_ = us; }
  // The ceiling up to which the interval doubles while quiet (the NAT's safe
  // silence); the current interval is not touched.
  void set_keepalive_ceiling(std::uint64_t us) { settings_.keepalive_max = us; }
  void ping_now();
  // When a packet was last sent and last accepted.
  [[nodiscard]] std::uint64_t last_send() const { return last_send_; }
  [[nodiscard]] std::uint64_t last_receive() const { return last_receive_; }
  [[nodiscard]] std::uint64_t longest_quiet_gap() const { return quiet_gap_; }
  void clear_quiet_gap() { quiet_gap_ = 0; }
  [[nodiscard]] std::uint64_t bytes_in_flight() const { return in_flight_; }
  [[nodiscard]] std::size_t packets_in_flight() const { return sent_.size(); }
  [[nodiscard]] std::size_t lost_records() const { return lost_.size(); }
  [[nodiscard]] std::uint64_t packet_threshold() const { return packet_threshold_; }
  [[nodiscard]] std::uint64_t time_step() const { return time_step_; }
  [[nodiscard]] const std::vector<AckRange>& received_ranges() const { return recv_.ranges(); }
  [[nodiscard]] std::optional<std::uint64_t> ack_deadline() const { return ack_deadline_; }
  // The owned session (its next packet number; tests use its skip hook).
  [[nodiscard]] Session& session() { return session_; }

 private:
  struct RetxStream {
    std::uint64_t id;
    std::uint64_t offset;
    Bytes data;
    bool fin;
  };
  struct RetxPathChallenge {};
  using Retx = std::variant<RetxStream, RetxPathChallenge>;

  struct Sent {
    std::vector<Retx> retx;
    std::uint64_t time = 0;
    std::uint64_t size = 0;
    DeliverySnapshot snapshot;
  };
  struct Chunk {
    Bytes data;
    bool fin = false;
  };
  // A first-in first-out byte buffer in chunks: taking from the front never moves
  // what is left (a large send would otherwise be copied again and again).
  struct ByteQueue {
    Fifo<Bytes> chunks;    // oldest first
    std::size_t head = 0;  // what was taken of the front chunk
    std::size_t total = 0;
    [[nodiscard]] std::size_t size() const { return total; }
    void append(ByteView b);
    // Moves the first n bytes (at most size()) into out (its contents replaced).
    void take_into(std::size_t n, Bytes& out);
  };
  struct SendStream {
    ByteQueue buffered;
    std::uint64_t send_offset = 0;
    std::map<std::uint64_t, Chunk> retransmit;
    std::uint64_t unacked = 0;
  };
  struct RecvStream {
    Bytes readable;
    std::uint64_t recv_offset = 0;
    std::map<std::uint64_t, Bytes> out_of_order;
    std::uint64_t ooo_bytes = 0;
    std::optional<std::uint64_t> final_size;
    bool finished_reported = false;
    [[nodiscard]] std::uint64_t use() const {
      return readable.size() + ooo_bytes + conn::kSegmentOverhead * out_of_order.size();
    }
  };
  struct LostRecord {
    std::uint64_t largest_acked;
    std::uint64_t size;
  };
  enum class StreamOutcome { Accepted, Discarded, Refused };

  using SentMap = std::map<std::uint64_t, Sent>;
  using SentNode = SentMap::node_type;

  // What the frames of one packet amounted to so far.
  struct FrameState {
    bool ack_eliciting = false;
    bool challenge_seen = false;
    bool refused = false;
  };
  void handle_frame(std::uint64_t now, const Path& path, const frame::View& f, FrameState& st);
  void on_ack(std::uint64_t now, std::uint64_t delay, std::span<const AckRange> ranges);
  void rtt_sample(std::uint64_t now, std::uint64_t sample, std::uint64_t ack_delay);
  StreamOutcome on_stream(const frame::StreamView& f);
  void on_path_response(std::uint64_t now, const Path& path, const ByteArray<8>& data);
  void detect_losses(std::uint64_t now);
  [[nodiscard]] std::uint64_t loss_delay() const;
  void handle_lost(Sent& sent);
  [[nodiscard]] std::optional<std::uint64_t> pto_deadline() const;
  void reset_keepalive();
  void start_probe(const Path& path);

  [[nodiscard]] bool stream_data_waits() const { return buffered_total_ > 0 || retx_chunks_ > 0; }
  [[nodiscard]] bool window_open() const;
  void send_close(std::uint64_t code, Bytes& datagram);
  void fill_retransmissions(Bytes& payload, std::vector<Retx>& retx);
  void fill_datagrams(Bytes& payload);
  void fill_new_data(Bytes& payload, std::vector<Retx>& retx);
  // Seals tx_payload_ into datagram; an ack-eliciting packet's record (node, its retx
  // filled in) joins sent_, any other goes back to the spares.
  void seal_and_record(std::uint64_t now, bool ack_eliciting, SentNode node, bool app_limited,
                       Bytes& datagram);
  [[nodiscard]] SentNode take_sent_node();
  void recycle(SentNode node);
  [[nodiscard]] Bytes take_chunk_buffer();
  void update_pacing(std::uint64_t now, std::size_t len);

  Session session_;
  Path path_;
  ConnSettings settings_;
  std::optional<std::pair<Path, ByteArray<8>>> probe_;
  // The path left at the last validation and until when packets still arriving on
  // it (sent before the peer moved too) do not pull the connection back.
  std::optional<std::pair<Path, std::uint64_t>> left_path_;
  std::deque<std::pair<Path, Frame>> path_frames_;
  std::deque<std::pair<std::uint64_t, Bytes>> datagrams_;
  std::vector<ConnEvent> events_;  // from event_head_ on; emptied when drained
  std::size_t event_head_ = 0;

  conn::RecvRanges recv_;
  std::optional<std::uint64_t> largest_received_;
  bool ack_needed_ = false;
  std::uint32_t ack_eliciting_count_ = 0;
  std::optional<std::uint64_t> ack_deadline_;

  std::map<std::uint64_t, SendStream> send_streams_;
  std::unordered_map<std::uint64_t, RecvStream> recv_streams_;
  std::uint64_t cursor_ = 0;
  std::uint64_t buffered_total_ = 0;
  std::uint64_t retx_chunks_ = 0;
  std::uint64_t recv_use_total_ = 0;

  SentMap sent_;
  std::uint64_t in_flight_ = 0;
  std::optional<std::uint64_t> largest_acked_;
  std::map<std::uint64_t, LostRecord> lost_;
  std::uint64_t packet_threshold_ = 3;
  std::uint64_t time_step_ = 1;
  conn::RttEstimate rtt_;

  std::uint32_t pto_count_ = 0;
  bool timeout_probe_ = false;
  bool ping_pending_ = false;

  std::uint64_t last_send_;
  std::uint64_t last_receive_;
  std::uint64_t keepalive_anchor_;
  std::uint64_t keepalive_interval_;
  std::uint64_t keepalive_hold_until_ = 0;
  double pacing_release_;  // fractional microseconds; whole ones are reported rounded up
  std::uint64_t quiet_gap_ = 0;

  std::optional<std::pair<CloseReason, std::uint64_t>> closed_;
  std::optional<std::uint64_t> pending_close_;

  Bbr bbr_;
  ConnStats stats_;

  // Reused by the packet path, so that a warm connection sends and receives data
  // packets without allocating.
  Bytes tx_payload_;
  Bytes rx_plaintext_;
  // The frames of the packet being received, read once; their Ack ranges live in
  // rx_acks_ (a second Ack's parse goes to the other store).
  struct KeptFrame {
    frame::View v = Frame::Ping{};
  };
  std::array<KeptFrame, 8> rx_frames_;
  std::array<frame::AckStore, 2> rx_acks_;
  std::vector<SentNode> spare_sent_;  // records of acknowledged packets
  std::vector<Bytes> spare_chunks_;   // their stream data buffers
  std::vector<SentNode> acked_;       // on_ack's scratch
};

}  // namespace wxr
