#pragma once
// The store's narrow door to the file system, so tests can count flushes and make
// any single operation fail. Paths are plain text; every call is independent.
#include <cstdint>
#include <climits>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace wxr::fileops {

enum class FsError : std::uint8_t {
  NotFound,  // the path does not exist
  Failed,    // any other failure (permissions, no space, I/O error, injected fault)
};

template <class T>
using Result = std::expected<T, FsError>;

// A directory entry and when its file last changed (content, name or mode), in
// nanoseconds of the file system's clock; kUnknownChange when it could not be read.
struct DirEntry {
  std::string name;
  std::int64_t changed_ns = 0;
};
inline constexpr std::int64_t kUnknownChange = INT64_MAX;

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates or truncates path (mode 0600), writes all of data and closes it; with
  // flush, the data reaches stable storage before it returns. On failure the file
  // may hold part of data.
  virtual Result<void> write_file(const std::string& path, ByteView data, bool flush) = 0;
  // Adds data at the end of path, creating it (mode 0600) if needed; no flush. On
  // failure the file may end in part of data.
  virtual Result<void> append_file(const std::string& path, ByteView data) = 0;
  // Atomically replaces to with from.
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Flushes the directory's entries (creations, renames, removals) to stable storage.
  virtual Result<void> sync_dir(const std::string& dir) = 0;
  // Flushes the data of every file written so far on dir's file system to stable
  // storage in one call: a group of fresh files costs one flush, not one each.
  virtual Result<void> sync_files(const std::string& dir) = 0;
  virtual Result<void> unlink(const std::string& path) = 0;
  // The entry names of dir, without "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
  // The entries of dir as `list` gives them, each with its change time. This
  // default knows no times: every entry is kUnknownChange.
  virtual Result<std::vector<DirEntry>> list_changed(const std::string& dir);
  virtual Result<Bytes> read_file(const std::string& path) = 0;
  // Creates dir and its missing parents with mode 0700; an existing directory is
  // fine. Narrows an existing dir (not its parents) to 0700.
  virtual Result<void> make_dirs(const std::string& dir) = 0;
};

// The real POSIX file system. Shared and stateless apart from the counters below.
[[nodiscard]] std::shared_ptr<FileOps> posix();

// What the real file system has been asked to do by the calling thread since it
// started, for benchmarks and diagnostics: every fsync (a flushed write, a
// directory flush, a file-system flush) and every rename. An engine's store is
// used from its network task, so a job posted there reads that engine's figures.
struct Counts {
  std::uint64_t fsyncs = 0;
  std::uint64_t renames = 0;
};
[[nodiscard]] Counts counts();

// The kinds of operation FaultOps tells apart.
enum class Op : std::uint8_t {
  Write,
  Rename,
  SyncDir,
  Unlink,
  List,
  Read,
  MakeDirs,
  SyncFiles,
  Append,
};

// A test twin that forwards to another FileOps, records every operation and fails
// the ones it is told to. A failed operation has no effect, except a failed write or
// append, which leaves the first half of the data behind (a torn write).
class FaultOps final : public FileOps {
 public:
  struct Entry {
    Op op;
    std::string path;
    bool flush = false;  // writes only
  };

  explicit FaultOps(std::shared_ptr<FileOps> inner = posix()) : inner_(std::move(inner)) {}

  // Fails the n-th (counting from 0) later operation of kind op.
  void fail_nth(Op op, std::size_t n);
  // Lets the next n changing operations (write, append, rename, sync_dir, sync_files,
  // unlink, make_dirs) through and fails every one after them, as if the process had died
  // there. Reads keep working.
  void crash_after(std::size_t n);
  void clear_faults();

  [[nodiscard]] const std::vector<Entry>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  [[nodiscard]] std::size_t count(Op op) const;
  [[nodiscard]] std::size_t flushed_writes() const;
  // Whether crash_after has refused an operation yet.
  [[nodiscard]] bool crashed() const { return crashed_; }

  Result<void> write_file(const std::string& path, ByteView data, bool flush) override;
  Result<void> append_file(const std::string& path, ByteView data) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> sync_dir(const std::string& dir) override;
  Result<void> sync_files(const std::string& dir) override;
  Result<void> unlink(const std::string& path) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  // Counted and failed as a List.
  Result<std::vector<DirEntry>> list_changed(const std::string& dir) override;
  Result<Bytes> read_file(const std::string& path) override;
  Result<void> make_dirs(const std::string& dir) override;

 private:
  // Records the call; true when it must fail.
  bool fault(Op op, const std::string& path, bool flush = false);
  // A failed write: the first half of data goes through write, unless crashed.
  template <class Write>
  Result<void> torn(ByteView data, Write write);

  std::shared_ptr<FileOps> inner_;
  std::vector<Entry> log_;
  std::vector<std::pair<Op, std::size_t>> nth_;  // pending (kind, remaining skips)
  std::optional<std::size_t> crash_budget_;
  bool crashed_ = false;
};

}  // namespace wxr::fileops
