#pragma once
// Shared files: the manifest that names a file, the chunk cipher, chunk sources and
// sinks over local files, and the sender's Shared (tree kept, chunks re-read on
// demand).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "base/wire.h"
#include "messaging/merkle.h"

namespace wxr::files {

// Failures of chunk sources and sinks.
enum class FileError : std::uint8_t {
  NotFound,    // the path does not exist
  Denied,      // permission refused, or a read-only file system
  NoSpace,     // the disk or quota is full, or the length is over the file system's limit
  Io,          // any other operating-system failure
  NotRegular,  // the path is a directory, device, pipe or (for sinks) a symbolic link
  TooLarge,    // the file is over kMaxFileSize
  Changed,     // the file is shorter than when it was opened
  BadChunk,    // an index past the end, or bytes of the wrong length for the chunk
};

template <class T>
using FileResult = std::expected<T, FileError>;

using FileKey = Secret<32>;

// A file's description. Move-only because of its key; clone() copies.
struct Manifest {
  std::uint64_t size = 0;
  Hash root{};
  std::optional<FileKey> key;

  // Appends the 45-byte form (version 1) or, with a key, the 77-byte form (2).
  void encode(wire::Writer& out) const;
  // Reads one manifest and leaves r after it. Malformed: a version other than 1 or
  // 2, a size above kMaxFileSize, a chunk size other than 65,536. Truncated: the
  // input ends early.
  [[nodiscard]] static wire::Result<Manifest> decode(wire::Reader& r);
  // BLAKE3("wxr/v1/file" || BE64(size) || BE64(65,536) || root); version and key
  // are not part of it.
  [[nodiscard]] Hash id() const;
  [[nodiscard]] std::uint64_t chunks() const { return chunk_count(size); }
  [[nodiscard]] Manifest clone() const;
  friend bool operator==(const Manifest& a, const Manifest& b);
};

// Whether leaves are exactly the manifest's chunk count and build its root.
[[nodiscard]] bool leaves_match(const Manifest& m, std::span<const Hash> leaves);

// XORs bytes in place with the chunk's key stream: keyed BLAKE3 under key over
// "wxr/v2/chunk" || BE64(index), extendable output from offset 0. Its own inverse.
void chunk_xor(const FileKey& key, std::uint64_t index, std::span<std::uint8_t> bytes);

// Where a shared file's plain chunks come from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  [[nodiscard]] virtual std::uint64_t len() const = 0;
  // Chunk index: chunk_len(len(), index) bytes; none for an index at or past the end.
  [[nodiscard]] virtual FileResult<Bytes> read_chunk(std::uint64_t index) = 0;
};

// Where a download's verified plain chunks go.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Writes the chunk at index × 65,536. Nothing is flushed.
  virtual FileResult<void> write_chunk(std::uint64_t index, ByteView bytes) = 0;
  // Puts what was written on stable storage; called before a record of the held
  // chunks is kept, so that record never claims chunks a crash could lose.
  virtual FileResult<void> flush() { return {}; }
};

// A read-only local file. The size is the file's length when opened; a file that
// shrinks afterwards gives Changed, never zero-filled chunks.
class FileSource final : public ChunkSource {
 public:
  // Follows symbolic links (the user picked the path); refuses anything but a
  // regular file, and files over kMaxFileSize.
  [[nodiscard]] static FileResult<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  [[nodiscard]] std::uint64_t len() const override { return size_; }
  [[nodiscard]] FileResult<Bytes> read_chunk(std::uint64_t index) override;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// A download's destination, written in place so that a download can resume.
class FileSink final : public ChunkSink {
 public:
  // Opens path for reading and writing, creating it (0666 before the umask) when
  // missing, without truncating, then sets its length to size. Refuses a final
  // symbolic link, anything but a regular file, and sizes over kMaxFileSize.
  [[nodiscard]] static FileResult<std::unique_ptr<FileSink>> open(const std::string& path,
                                                                  std::uint64_t size);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // BadChunk unless bytes are exactly chunk index of the file's size.
  FileResult<void> write_chunk(std::uint64_t index, ByteView bytes) override;
  FileResult<void> flush() override;
  // True when the file was shorter than size when opened (created just now, or cut
  // since): chunks an earlier run recorded as held cannot be trusted to be in it.
  [[nodiscard]] bool fresh() const { return fresh_; }

 private:
  FileSink(int fd, std::uint64_t size, bool fresh) : fd_(fd), size_(size), fresh_(fresh) {}
  int fd_;
  std::uint64_t size_;
  bool fresh_;
};

// A file this device offers: its tree and manifest, and the source it re-reads
// chunks from.
class Shared {
 public:
  // Reads and hashes the whole source once. Fails with the source's first error,
  // or TooLarge over kMaxFileSize; nothing is kept then.
  [[nodiscard]] static FileResult<Shared> new_with(std::unique_ptr<ChunkSource> source,
                                                   std::optional<FileKey> key);
  // As new_with with a fresh random file key.
  [[nodiscard]] static FileResult<Shared> new_encrypted(std::unique_ptr<ChunkSource> source);

  [[nodiscard]] const Manifest& manifest() const { return manifest_; }
  [[nodiscard]] std::uint64_t size() const { return manifest_.size; }
  [[nodiscard]] const Hash& root() const { return manifest_.root; }
  [[nodiscard]] const Tree& tree() const { return tree_; }
  [[nodiscard]] const std::vector<Hash>& leaves() const { return tree_.leaves(); }

  struct ChunkWithProof {
    Bytes bytes;
    std::vector<Hash> proof;
  };
  // Chunk index as it travels (encrypted when the file has a key), re-read from the
  // source. BadChunk past the end; the source's error otherwise. A source that
  // changed gives chunks receivers refuse.
  [[nodiscard]] FileResult<Bytes> wire_chunk(std::uint64_t index) const;
  [[nodiscard]] FileResult<ChunkWithProof> chunk_with_proof(std::uint64_t index) const;

 private:
  Shared(std::unique_ptr<ChunkSource> source, Manifest manifest, Tree tree)
      : source_(std::move(source)), manifest_(std::move(manifest)), tree_(std::move(tree)) {}

  std::unique_ptr<ChunkSource> source_;
  Manifest manifest_;
  Tree tree_;
};

}  // namespace wxr::files
