// Nearby file drops: the sender's four methods (offer, chunk, accepted, cancel) and
// the receiver's four (incoming, accept, decline, recv). The front-end carries the
// records over a mesh link; these read and write the file and keep the drop state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "api/engine.h"
#include "api/input_file.h"
#include "api/methods/event.h"
#include "base/hex.h"

namespace wxr::api {

namespace {

constexpr std::uint64_t kOutgoingLifeMs = 1'800'000;

EngineError os_error(int err) { return EngineError::io(std::strerror(err)); }

std::expected<mesh::Id16, EngineError> drop_id(const Json& p) {
  auto text = str_param(p, "id");
  if (!text) return std::unexpected(text.error());
  return unhex<16>(*text);
}

std::expected<Bytes, EngineError> bytes_param(const Json& p, std::string_view key) {
  auto text = str_param(p, key);
  if (!text) return std::unexpected(text.error());
  return unhex_vec(*text);
}

// The text member when it is a string, else the fallback.
std::string text_or(const Json& p, std::string_view key, std::string_view fallback) {
  if (p.is_object()) {
    const auto it = p.find(key);
    if (it != p.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

const char* verdict_name(mesh::Verdict v) {
  switch (v) {
    case mesh::Verdict::Ask: return "ask";
    case mesh::Verdict::Spam: return "spam";
    case mesh::Verdict::Busy: return "busy";
    case mesh::Verdict::Invalid: break;
  }
  return "invalid";
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, EngineError> write_all(int fd, ByteView bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Answer event_drop_offer(Engine& e, const Json& p) {
  auto path = path_param(p, "path");
  if (!path) return std::unexpected(path.error());
  std::uint64_t size = 0;
  {
    auto f = InputFile::open(*path, std::numeric_limits<std::uint64_t>::max());
    if (!f) return std::unexpected(f.error());
    size = f->size();
  }
  const std::string name = text_or(p, "name", "Wexmor");
  auto file_name = str_param(p, "fileName");
  if (!file_name) return std::unexpected(file_name.error());
  const std::string mime = text_or(p, "mime", "application/octet-stream");
  auto sender = mesh::DropSender::create(name, *file_name, size, mime, e.now_ms());
  if (!sender) {
    return std::unexpected(EngineError::coded("TOO_LARGE", "file too large for a nearby drop"));
  }
  const mesh::Id16 id = sender->offer().id;
  Json answer{{"id", hex_lower(id)},
              {"offer", hex_lower(sender->offer().encode())},
              {"chunks", sender->offer().chunk_count()}};

  DropState& d = e.drops();
  const std::uint64_t now = e.now_ms();
  std::scoped_lock lk(d.times_m, d.out_m);
  for (auto it = d.times.begin(); it != d.times.end();) {
    if (now >= it->second + kOutgoingLifeMs) {
      d.out.erase(it->first);
      it = d.times.erase(it);
    } else {
      ++it;
    }
  }
  d.times[id] = now;
  d.out.insert_or_assign(id, DropState::Outgoing{std::move(*sender), std::move(*path)});
  return answer;
}

Answer event_drop_chunk(Engine& e, const Json& p) {
  auto id = drop_id(p);
  if (!id) return std::unexpected(id.error());
  std::uint64_t i = 0;
  if (p.is_object()) {
    const auto it = p.find("i");
    if (it != p.end() && it->is_number_unsigned()) {
      i = it->get<std::uint64_t>();
      if (i > UINT32_MAX) return std::unexpected(EngineError::coded("INVALID", "i"));
    }
  }
  DropState& d = e.drops();
  std::lock_guard lk(d.out_m);
  const auto found = d.out.find(*id);
  if (found == d.out.end()) return std::unexpected(EngineError::coded("NO_DROP", "unknown drop"));
  const mesh::DropSender& s = found->second.sender;
  if (!s.accepted()) {
    return std::unexpected(EngineError::coded("NOT_ACCEPTED", "the receiver has not accepted"));
  }
  auto f = InputFile::open(found->second.path, std::numeric_limits<std::uint64_t>::max());
  if (!f) return std::unexpected(f.error());
  const std::uint32_t count = s.offer().chunk_count();
  if (i >= count) return std::unexpected(EngineError::coded("BAD_CHUNK", "index out of range"));
  const std::uint64_t at = i * mesh::kDropChunk;
  auto bytes = f->read_at(at, mesh::kDropChunk);
  if (!bytes) return std::unexpected(bytes.error());
  // The receiver takes only full chunks and the exact remainder: a file that shrank
  // since the offer sends nothing.
  if (bytes->size() < std::min<std::uint64_t>(mesh::kDropChunk, s.offer().size - at)) {
    return std::unexpected(EngineError::io("short read"));
  }
  if (bytes->size() > s.offer().size - at) bytes->resize(s.offer().size - at);
  auto frame = s.chunk(static_cast<std::uint32_t>(i), *bytes);
  if (!frame) return std::unexpected(EngineError::coded("BAD_CHUNK", "index out of range"));
  return Json{{"data", hex_lower(*frame)}, {"last", i + 1 == count}};
}

Answer event_drop_accepted(Engine& e, const Json& p) {
  auto id = drop_id(p);
  if (!id) return std::unexpected(id.error());
  auto record = bytes_param(p, "accept");
  if (!record) return std::unexpected(record.error());
  DropState& d = e.drops();
  std::lock_guard lk(d.out_m);
  const auto found = d.out.find(*id);
  std::optional<std::string> code;
  if (found != d.out.end()) code = found->second.sender.on_accept(*record);
  if (!code) return std::unexpected(EngineError::coded("BAD_ACCEPT", "not our drop"));
  return Json{{"code", *code}};
}

Answer event_drop_cancel(Engine& e, const Json& p) {
  auto id = drop_id(p);
  if (!id) return std::unexpected(id.error());
  DropState& d = e.drops();
  {
    std::lock_guard lk(d.out_m);
    d.out.erase(*id);
  }
  std::lock_guard lk(d.times_m);
  d.times.erase(*id);
  return Json::object();
}

Answer event_drop_incoming(Engine& e, const Json& p) {
  auto record = bytes_param(p, "offer");
  if (!record) return std::unexpected(record.error());
  auto link_text = str_param(p, "link");
  if (!link_text) return std::unexpected(link_text.error());
  auto link = unhex<32>(*link_text);
  if (!link) return std::unexpected(link.error());
  DropState& d = e.drops();
  std::lock_guard lk(d.inbox_m);
  if (!d.inbox) d.inbox.emplace();
  if (p.is_object()) {
    const auto it = p.find("enabled");
    if (it != p.end() && it->is_boolean()) d.inbox->enabled = it->get<bool>();
  }
  const mesh::Verdict v = d.inbox->on_offer(*record, *link, e.now_ms());
  Json view = nullptr;
  if (v == mesh::Verdict::Ask) {
    if (const auto o = mesh::DropOffer::decode(*record)) {
      view = Json{{"fileName", o->file_name},
                  {"from", o->from},
                  {"id", hex_lower(o->id)},
                  {"mime", o->mime},
                  {"size", o->size}};
    }
  }
  return Json{{"offer", std::move(view)}, {"verdict", verdict_name(v)}};
}

Answer event_drop_accept(Engine& e, const Json& p) {
  auto id = drop_id(p);
  if (!id) return std::unexpected(id.error());
  DropState& d = e.drops();
  std::lock_guard lk(d.inbox_m);
  std::optional<mesh::DropReceiver::Accepted> a;
  if (d.inbox) a = d.inbox->accept(*id, e.now_ms());
  if (!a) return std::unexpected(EngineError::coded("EXPIRED", "offer expired"));
  return Json{{"accept", hex_lower(a->record)}, {"code", a->code}};
}

Answer event_drop_decline(Engine& e, const Json& p) {
  auto id = drop_id(p);
  if (!id) return std::unexpected(id.error());
  DropState& d = e.drops();
  std::lock_guard lk(d.inbox_m);
  if (d.inbox) d.inbox->decline(*id);
  return Json::object();
}

Answer event_drop_recv(Engine& e, const Json& p) {
  auto id = drop_id(p);
  if (!id) return std::unexpected(id.error());
  auto dest = path_param(p, "dest");
  if (!dest) return std::unexpected(dest.error());
  auto frame = bytes_param(p, "data");
  if (!frame) return std::unexpected(frame.error());
  DropState& d = e.drops();
  std::optional<mesh::DropReceiver::Chunk> chunk;
  {
    std::lock_guard lk(d.inbox_m);
    if (d.inbox) chunk = d.inbox->on_chunk(*id, *frame);
  }
  if (!chunk) {
    return std::unexpected(EngineError::coded("BAD_CHUNK", "not an accepted drop or tampered"));
  }
  // Not blocking on a named pipe, and only a regular file is written.
  Fd out{::open(dest->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666)};
  if (out.fd < 0) return std::unexpected(os_error(errno));
  struct stat st{};
  if (::fstat(out.fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(EngineError::io("not a regular file"));
  const auto at = static_cast<off_t>(std::uint64_t{chunk->index} * mesh::kDropChunk);
  if (auto w = write_all(out.fd, chunk->plaintext, at); !w) return std::unexpected(w.error());
  std::optional<mesh::DropReceiver::Progress> progress;
  {
    std::lock_guard lk(d.inbox_m);
    progress = d.inbox->finish(*id);
  }
  // Cuts off whatever an older file of that name held past the drop's end.
  if (progress) (void)::ftruncate(out.fd, static_cast<off_t>(progress->size));
  return Json{{"bytes", chunk->plaintext.size()},
              {"done", progress && progress->complete},
              {"i", chunk->index}};
}

}  // namespace wxr::api
