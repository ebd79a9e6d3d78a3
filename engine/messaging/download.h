#pragma once
// The receiving side of one shared file: a pure state machine that tracks held
// chunks, the sources and what they have, outstanding requests, and which chunk to
// ask of whom next. Its only output beyond its answers is writing verified chunks
// to its sink. Times are microseconds supplied by the caller.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "messaging/files.h"
#include "messaging/merkle.h"

namespace wxr::files {

enum class ChunkOutcome : std::uint8_t {
  Accepted,     // verified, and written now or held already
  Ignored,      // from a peer neither asked nor listed, or already held; nothing changed
  Mismatch,     // fails its proof or leaf hash, or an index past the end
  WrongLength,  // not the chunk's exact length
  WriteFailed,  // verified, but the sink refused it
};

struct SourceStat {
  std::uint32_t id = 0;
  std::optional<std::vector<std::uint64_t>> avail;  // none: has every chunk
  std::uint32_t inflight = 0;
  std::uint64_t delivered = 0;
  std::uint64_t last_active = 0;
  std::uint32_t window = 8;
  std::uint64_t failures = 0;
};

class Download {
 public:
  static constexpr std::uint32_t kDefaultMaxWindow = 32;
  static constexpr std::uint64_t kTimeout = 5'000'000;
  static constexpr std::uint64_t kInOrderChunks = 16;
  static constexpr std::uint32_t kFirstWindow = 8;
  static constexpr std::uint32_t kEndgameWindow = 4;

  struct Request {
    std::uint32_t source;
    std::uint64_t index;
    friend bool operator==(const Request&, const Request&) = default;
  };

  // Nothing held, no sources. The sink is owned from here on. manifest.size must be
  // at most kMaxFileSize, as every decoded manifest is; a larger one stops the engine.
  Download(Manifest manifest, std::unique_ptr<ChunkSink> sink);
  // As the constructor, then every chunk whose bit is set in have is held. Missing
  // bytes read as zero; bits at or past the chunk count are ignored.
  [[nodiscard]] static Download resume(Manifest manifest, std::unique_ptr<ChunkSink> sink,
                                       ByteView have);

  // Adds the source (window 8, last active = now) unless one has that id.
  void add_source(std::uint32_t id);
  // Drops the source and its outstanding and duplicate requests; those chunks are
  // wanted again.
  void remove_source(std::uint32_t id);
  // Adds the source when missing, then sets what it has (none: everything). Bytes
  // past the bitfield's length are ignored.
  void set_avail(std::uint32_t id, std::optional<ByteView> bitfield);
  // Keeps leaves when none are kept yet and they match the manifest; true then and
  // whenever leaves are already kept (the new list is dropped).
  bool set_leaves(std::vector<Hash> leaves);

  // ceil(n / 8) bytes; chunk i is bit i % 8 (least significant first) of byte i / 8.
  [[nodiscard]] Bytes bitfield() const;
  // Exact number of file bytes held.
  [[nodiscard]] std::uint64_t bytes_have() const;
  [[nodiscard]] bool complete() const { return have_count_ == chunks_; }
  [[nodiscard]] bool has(std::uint64_t index) const;

  // The requests to send now, in the order made.
  [[nodiscard]] std::vector<Request> next_requests(std::uint64_t now);
  // Expires requests whose source has been silent for the timeout.
  void on_timeout(std::uint64_t now);
  // One received chunk from source, with its proof (ignored once leaves are kept).
  ChunkOutcome on_chunk(std::uint64_t now, std::uint32_t source, std::uint64_t index,
                        ByteView bytes, std::span<const Hash> proof);
  // Flushes the sink; call before keeping bitfield() anywhere durable.
  FileResult<void> flush() { return sink_->flush(); }

  [[nodiscard]] const Manifest& manifest() const { return manifest_; }
  [[nodiscard]] std::uint64_t chunks() const { return chunks_; }
  [[nodiscard]] std::uint64_t have_count() const { return have_count_; }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] const std::vector<SourceStat>& sources() const { return sources_; }
  [[nodiscard]] const std::optional<std::vector<Hash>>& leaves() const { return leaves_; }
  [[nodiscard]] const std::map<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>>& inflight()
      const {
    return inflight_;
  }
  [[nodiscard]] const std::map<std::uint64_t, std::uint32_t>& dups() const { return dups_; }
  [[nodiscard]] std::uint32_t max_window() const { return max_window_; }
  void set_max_window(std::uint32_t w) { max_window_ = w; }

 private:
  SourceStat* find(std::uint32_t id);
  [[nodiscard]] bool source_has(const SourceStat& s, std::uint64_t index) const;
  [[nodiscard]] bool wanted(std::uint64_t index) const;
  void mark_held(std::uint64_t index);
  void release(std::uint32_t id);
  [[nodiscard]] std::vector<std::uint64_t> order() const;
  void endgame(std::vector<Request>& out);
  // The source a chunk is credited to, or none when it must be ignored.
  [[nodiscard]] std::optional<std::uint32_t> credited(std::uint32_t source,
                                                      std::uint64_t index) const;
  [[nodiscard]] ChunkOutcome check_and_write(std::uint64_t index, ByteView bytes,
                                             std::span<const Hash> proof);
  void clean_up(std::uint64_t index, std::uint32_t credited, bool accepted);

  Manifest manifest_;
  std::uint64_t chunks_;
  std::vector<std::uint64_t> have_;
  std::uint64_t have_count_ = 0;
  std::vector<SourceStat> sources_;
  std::optional<std::vector<Hash>> leaves_;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>> inflight_;  // source, sent
  std::map<std::uint64_t, std::uint32_t> dups_;
  std::unique_ptr<ChunkSink> sink_;
  std::uint32_t max_window_ = kDefaultMaxWindow;
  std::uint64_t now_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace wxr::files
