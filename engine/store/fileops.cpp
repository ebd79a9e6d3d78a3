#include "store/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wxr::fileops {
namespace {

// Per thread, so each engine's network task counts only its own store.
thread_local Counts t_counts;

FsError from_errno(int e) { return e == ENOENT ? FsError::NotFound : FsError::Failed; }

std::unexpected<FsError> fail_errno() { return std::unexpected(from_errno(errno)); }

bool write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fsync_fd(int fd) {
  ++t_counts.fsyncs;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Opens path for writing with mode (O_TRUNC or O_APPEND), writes all of data and
// closes it; with flush, the data reaches stable storage first.
Result<void> write_with(const std::string& path, int mode, ByteView data, bool flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno();
  // A file left over with wider permissions keeps them through O_TRUNC.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, data) && (!flush || fsync_fd(fd));
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    errno = saved;
    return std::unexpected(FsError::Failed);
  }
  return {};
}

class Posix final : public FileOps {
 public:
  Result<void> write_file(const std::string& path, ByteView data, bool flush) override {
    return write_with(path, O_TRUNC, data, flush);
  }

  Result<void> append_file(const std::string& path, ByteView data) override {
    return write_with(path, O_APPEND, data, false);
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    ++t_counts.renames;
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
    return {};
  }

  Result<void> sync_files(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    ++t_counts.fsyncs;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    if (!ok) return std::unexpected(FsError::Failed);
    return {};
  }

  Result<void> sync_dir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    const bool ok = fsync_fd(fd);
    ::close(fd);
    if (!ok) return std::unexpected(FsError::Failed);
    return {};
  }

  Result<void> unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail_errno();
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail_errno();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
  }

  Result<std::vector<DirEntry>> list_changed(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail_errno();
    std::vector<DirEntry> out;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      std::int64_t changed = kUnknownChange;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        changed = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
      }
      out.push_back(DirEntry{std::string(n), changed});
    }
    ::closedir(d);
    return out;
  }

  Result<Bytes> read_file(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    // No fstat for the size: a value file is a few hundred bytes and fits the
    // buffer, and opening a long chat reads a hundred thousand of them.
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::unexpected(FsError::Failed);
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }

  Result<void> make_dirs(const std::string& dir) override {
    if (dir.empty()) return std::unexpected(FsError::Failed);
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
      if (pos != dir.size() && dir[pos] != '/') continue;
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(FsError::Failed);
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
      return std::unexpected(FsError::Failed);
    }
    return {};
  }
};

bool changes(Op op) {
  return op == Op::Write || op == Op::Append || op == Op::Rename || op == Op::SyncDir || op == Op::Unlink ||
         op == Op::MakeDirs || op == Op::SyncFiles;
}

}  // namespace

Result<std::vector<DirEntry>> FileOps::list_changed(const std::string& dir) {
  auto names = list(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<DirEntry> out;
  out.reserve(names->size());
  for (std::string& n : *names) out.push_back(DirEntry{std::move(n), kUnknownChange});
  return out;
}

Counts counts() { return t_counts; }

std::shared_ptr<FileOps> posix() {
  static const std::shared_ptr<FileOps> instance = std::make_shared<Posix>();
  return instance;
}

void FaultOps::fail_nth(Op op, std::size_t n) { nth_.emplace_back(op, n); }
void FaultOps::crash_after(std::size_t n) { crash_budget_ = n; }
void FaultOps::clear_faults() {
  nth_.clear();
  crash_budget_.reset();
  crashed_ = false;
}

std::size_t FaultOps::count(Op op) const {
  return static_cast<std::size_t>(
      std::count_if(log_.begin(), log_.end(), [op](const Entry& e) { return e.op == op; }));
}

std::size_t FaultOps::flushed_writes() const {
  return static_cast<std::size_t>(std::count_if(
      log_.begin(), log_.end(), [](const Entry& e) { return e.op == Op::Write && e.flush; }));
}

bool FaultOps::fault(Op op, const std::string& path, bool flush) {
  log_.push_back({op, path, flush});
  bool fail = false;
  for (auto it = nth_.begin(); it != nth_.end();) {
    if (it->first != op) {
      ++it;
    } else if (it->second == 0) {
      fail = true;
      it = nth_.erase(it);
    } else {
      --it->second;
      ++it;
    }
  }
  if (crash_budget_ && changes(op)) {
    if (*crash_budget_ == 0) {
      crashed_ = true;
      return true;
    }
    --*crash_budget_;
  }
  return fail;
}

Result<void> FaultOps::write_file(const std::string& path, ByteView data, bool flush) {
  if (fault(Op::Write, path, flush)) return torn(data, [&](ByteView half) {
    (void)inner_->write_file(path, half, false);
  });
  return inner_->write_file(path, data, flush);
}

Result<void> FaultOps::append_file(const std::string& path, ByteView data) {
  if (fault(Op::Append, path)) return torn(data, [&](ByteView half) {
    (void)inner_->append_file(path, half);
  });
  return inner_->append_file(path, data);
}

template <class Write>
Result<void> FaultOps::torn(ByteView data, Write write) {
  // A process that died there wrote nothing more.
  if (!crash_budget_ || *crash_budget_ != 0) write(data.first(data.size() / 2));
  return std::unexpected(FsError::Failed);
}

Result<void> FaultOps::rename(const std::string& from, const std::string& to) {
  if (fault(Op::Rename, to)) return std::unexpected(FsError::Failed);
  return inner_->rename(from, to);
}

Result<void> FaultOps::sync_dir(const std::string& dir) {
  if (fault(Op::SyncDir, dir)) return std::unexpected(FsError::Failed);
  return inner_->sync_dir(dir);
}

Result<void> FaultOps::sync_files(const std::string& dir) {
  if (fault(Op::SyncFiles, dir)) return std::unexpected(FsError::Failed);
  return inner_->sync_files(dir);
}

Result<void> FaultOps::unlink(const std::string& path) {
  if (fault(Op::Unlink, path)) return std::unexpected(FsError::Failed);
  return inner_->unlink(path);
}

Result<std::vector<std::string>> FaultOps::list(const std::string& dir) {
  if (fault(Op::List, dir)) return std::unexpected(FsError::Failed);
  return inner_->list(dir);
}

Result<std::vector<DirEntry>> FaultOps::list_changed(const std::string& dir) {
  if (fault(Op::List, dir)) return std::unexpected(FsError::Failed);
  return inner_->list_changed(dir);
}

Result<Bytes> FaultOps::read_file(const std::string& path) {
  if (fault(Op::Read, path)) return std::unexpected(FsError::Failed);
  return inner_->read_file(path);
}

Result<void> FaultOps::make_dirs(const std::string& dir) {
  if (fault(Op::MakeDirs, dir)) return std::unexpected(FsError::Failed);
  return inner_->make_dirs(dir);
}

}  // namespace wxr::fileops
