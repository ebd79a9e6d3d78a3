#pragma once
// File transfer at the client: files offered here, downloads with their statistics
// and destinations, blobs held for others, the queue of chunks waiting to be
// served, and every operation on them. Only Files changes its tables; others read
// them through tables().
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "client/client_files.h"
#include "client/context.h"
#include "messaging/envelope.h"
#include "messaging/files.h"

namespace wxr::client {

class Files {
 public:
  using Id32 = ByteArray<32>;

  // Loads the offers, downloads and holds; lapsed holds go with their records.
  void load();

  // Offers a local file under a fresh file key and records it ("share/"). Its
  // manifest, or the error of opening or reading the file (nothing recorded then).
  [[nodiscard]] files::FileResult<files::Manifest> share_path(const std::string& path);
  // Offers an offered file to every candidate that is connected and is not the
  // recipient, sends them its leaves and queues all its chunks for each; the hold
  // lasts at most 7 days. The holders offered to; empty when the file is not offered.
  std::vector<Id32> push_to_holders(std::uint64_t now, const FileId& file, const Id32& recipient,
                                    const std::vector<Id32>& candidates, std::uint64_t lifetime_s);
  // Starts (or, with a "dl/" record, resumes) a download into path from peers, the
  // first a source at once, the others once they answer. Success without effect
  // when the file is already being downloaded; the destination's open error
  // otherwise, with nothing recorded.
  files::FileResult<void> download_to(const files::Manifest& manifest, const std::string& path,
                                      const std::vector<Id32>& peers);
  // Stops the download and records the chunks it holds ("dl/") once they are on
  // stable storage; download_to resumes it.
  void pause_download(const FileId& file);
  // Stops and forgets the download; the partly written file stays.
  void cancel_download(const FileId& file);
  // (chunks held, chunk count); nothing without such a download.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> download_progress(
      const FileId& file) const;
  // Sends queued chunks while the front peer's chunk stream has room.
  void serve_chunks(std::uint64_t now);
  // The per-second download step: sources, availability and leaf requests, then
  // the chunk requests.
  void schedule_downloads(std::uint64_t now);
  // Rates and FileStatus, lapsed holds, and XferDiag every 5 s.
  void file_tick(std::uint64_t now);
  // The timer pass's file step: the download step and the file tick once a second
  // while downloads or holds exist or a transfer ran within 3 s.
  void file_step(std::uint64_t now);
  // When file_step is next wanted; nothing while no transfer runs.
  [[nodiscard]] std::optional<std::uint64_t> file_deadline() const;
  // Downloads exist or a chunk moved within the last 3 s.
  [[nodiscard]] bool file_transfers_active(std::uint64_t now) const;
  // Ends a hold with all its chunk records.
  void drop_hold(const FileId& file);
  // (complete, have-bitfield) of a shared file, a download with known leaves, or a
  // hold; nothing otherwise.
  [[nodiscard]] std::optional<std::pair<bool, Bytes>> file_avail(const FileId& file) const;
  [[nodiscard]] std::optional<std::vector<files::Hash>> file_leaves(const FileId& file) const;
  // The sizes of all holds, saturating.
  [[nodiscard]] std::uint64_t held_bytes() const;

  // The file envelopes a peer sends.
  void on_chunk_request(std::uint64_t now, const Id32& sender, const envelope::ChunkRequest& r);
  void on_file_chunk(std::uint64_t now, const Id32& sender, const envelope::Chunk& c);
  void on_avail_request(const Id32& sender, const envelope::AvailRequest& r);
  void on_avail(std::uint64_t now, const Id32& sender, const envelope::Avail& a);
  void on_leaves_request(const Id32& sender, const envelope::LeavesRequest& r);
  void on_leaves(const Id32& sender, const envelope::Leaves& l);
  void on_hold_offer(const Id32& sender, const envelope::HoldOffer& o);
  void on_hold_release(const Id32& sender, const envelope::HoldRelease& r);

  [[nodiscard]] const FileTables& tables() const { return t_; }
  // Tests and benchmarks only: the tables, to stage what a run would take long to reach.
  [[nodiscard]] FileTables& tables_for_test() { return t_; }

 private:
  friend class ::wxr::Client;  // points ctx_ at itself

  bool restore_share(const FileId& file);
  void send_leaves(const Id32& peer, const FileId& file, std::span<const files::Hash> leaves);
  bool queue_serve(const Id32& peer, const FileId& file, std::uint64_t index, bool requested);
  void pop_serve();
  [[nodiscard]] std::optional<envelope::Chunk> chunk_to_serve(const FileId& file,
                                                              std::uint64_t index);
  void download(files::Manifest manifest, std::unique_ptr<files::FileSink> sink,
                const std::vector<Id32>& peers);
  void save_bitfield(const FileId& file, files::Download& dl);
  void download_status(std::uint64_t now, const FileId& file, DownloadEntry& e);
  void xfer_diag(std::uint64_t now, bool uploading);
  void save_hold(const FileId& file);
  bool file_access(const FileId& file, const Id32& sender);
  void take_download_chunk(std::uint64_t now, const Id32& sender, const envelope::Chunk& c);
  void take_hold_chunk(std::uint64_t now, const Id32& sender, const envelope::Chunk& c);

  Context ctx_;
  FileTables t_;
};

}  // namespace wxr::client
