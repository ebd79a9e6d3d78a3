#include "api/methods/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "api/engine.h"
#include "api/input_file.h"
#include "api/qr_decode.h"
#include "base/wire.h"

namespace wxr::api {

namespace {

constexpr std::uint64_t kHeadBytes = 65'536;
constexpr std::uint64_t kTailBytes = 4'096;
constexpr std::uint64_t kDefaultHoldS = 604'800;

EngineError os_error(int err) { return EngineError::io(std::strerror(err)); }

// "file", "recipient": a required id32.
std::expected<ByteArray<32>, EngineError> id_param(const Json& params, std::string_view key) {
  auto text = str_param(params, key);
  if (!text) return std::unexpected(text.error());
  return unhex<32>(*text);
}

}  // namespace

Answer file_share(Engine& e, const Json& params) {
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  struct Shared {
    Bytes manifest;
    files::Hash id{};
    std::uint64_t size = 0;
  };
  auto shared =
      e.call([p = std::move(*path)](Client& c, std::uint64_t) -> files::FileResult<Shared> {
        auto m = c.share_path(p);
        if (!m) return std::unexpected(m.error());
        wire::Writer w;
        m->encode(w);
        return Shared{std::move(w).finish(), m->id(), m->size};
      });
  if (!shared) return std::unexpected(file_error(shared.error()));
  Json answer{{"manifest", hex_lower(shared->manifest)},
              {"file", hex_lower(shared->id)},
              {"size", shared->size}};
  // The manifest carries the file key; the answer is the only copy that leaves.
  secure_wipe(shared->manifest.data(), shared->manifest.size());
  return answer;
}

namespace {

// The manifest of "file.download": hex text of exactly one manifest.
std::expected<files::Manifest, EngineError> manifest_param(const Json& params) {
  auto text = str_param(params, "manifest");
  if (!text) return std::unexpected(text.error());
  auto bytes = unhex_vec(*text);
  if (!bytes) return std::unexpected(bytes.error());
  wire::Reader r(*bytes);
  auto m = files::Manifest::decode(r);
  const bool whole = m && r.at_end();
  secure_wipe(bytes->data(), bytes->size());
  if (!whole) return std::unexpected(EngineError::invalid("manifest"));
  return std::move(*m);
}

}  // namespace

Answer file_download(Engine& e, const Json& params) {
  auto manifest = manifest_param(params);
  if (!manifest) return std::unexpected(manifest.error());
  if (const auto max = count_member(params, "maxSize"); max && *max < manifest->size) {
    return std::unexpected(EngineError::invalid("too large"));
  }
  auto dest = path_param(params, "dest");
  if (!dest) return std::unexpected(dest.error());
  auto sources = hex32_list(params, "from");
  if (!sources) return std::unexpected(sources.error());
  const files::Hash file = manifest->id();
  auto started = e.call([m = std::move(*manifest), d = std::move(*dest), s = std::move(*sources)](
                            Client& c, std::uint64_t now) {
    auto r = c.download_to(m, d, s);
    // The first chunk requests leave in this pass of the network loop.
    c.schedule_downloads(now);
    return r;
  });
  if (!started) return std::unexpected(file_error(started.error()));
  return Json{{"file", hex_lower(file)}};
}

Answer file_progress(Engine& e, const Json& params) {
  auto file = id_param(params, "file");
  if (!file) return std::unexpected(file.error());
  const auto progress =
      e.call([f = *file](Client& c, std::uint64_t) { return c.download_progress(f); });
  if (!progress) return Json{{"active", false}};
  return Json{{"active", true}, {"have", progress->first}, {"total", progress->second}};
}

namespace {

template <class F>
Answer on_file(Engine& e, const Json& params, F f) {
  auto file = id_param(params, "file");
  if (!file) return std::unexpected(file.error());
  e.call([f, id = *file](Client& c, std::uint64_t) { f(c, id); });
  return Json::object();
}

}  // namespace

Answer deliver_offline(Engine& e, const Json& params) {
  auto file = id_param(params, "file");
  if (!file) return std::unexpected(file.error());
  auto recipient = id_param(params, "recipient");
  if (!recipient) return std::unexpected(recipient.error());
  auto holders = hex32_list(params, "holders");
  if (!holders) return std::unexpected(holders.error());
  const std::uint64_t ttl = count_member(params, "ttlS").value_or(kDefaultHoldS);
  const auto offered = e.call(
      [f = *file, r = *recipient, h = std::move(*holders), ttl](Client& c, std::uint64_t now) {
        return c.push_to_holders(now, f, r, h, std::min(ttl, kDefaultHoldS));
      });
  Json list = Json::array();
  for (const auto& h : offered) list.push_back(hex_lower(h));
  return Json{{"holders", std::move(list)}};
}

namespace {

// Exactly n bytes from offset; a file that ends early is an error too.
std::expected<Bytes, EngineError> read_exact_at(const InputFile& f, std::uint64_t offset,
                                                std::size_t n) {
  auto out = f.read_at(offset, n);
  if (out && out->size() != n) return std::unexpected(EngineError::io("unexpected end of file"));
  return out;
}

}  // namespace

Answer file_head_method(Engine&, const Json& params) {
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  return file_head(*path, [](int fd) { return scan_markers_fd(fd); });
}

EngineError file_error(files::FileError e) {
  using files::FileError;
  switch (e) {
    case FileError::NotFound:
      return os_error(ENOENT);
    case FileError::Denied:
      return os_error(EACCES);
    case FileError::NoSpace:
      return os_error(ENOSPC);
    case FileError::NotRegular:
      return EngineError::io("not a regular file");
    case FileError::TooLarge:
      return os_error(EFBIG);
    case FileError::Changed:
      return EngineError::io("the file changed while it was read");
    case FileError::BadChunk:
      return EngineError::io("bad chunk");
    case FileError::Io:
      break;
  }
  return os_error(EIO);
}

std::expected<Json, EngineError> file_head(const std::string& path, const MarkerScan& scan) {
  // Only the head and tail are held; the scan reads the rest in bounded rounds.
  auto f = InputFile::open(path, std::numeric_limits<std::uint64_t>::max());
  if (!f) return std::unexpected(f.error());
  const std::uint64_t size = f->size();
  auto head = read_exact_at(*f, 0, static_cast<std::size_t>(std::min(size, kHeadBytes)));
  if (!head) return std::unexpected(head.error());
  const std::uint64_t tail_len = std::min(size, kTailBytes);
  auto tail = read_exact_at(*f, size - tail_len, static_cast<std::size_t>(tail_len));
  if (!tail) return std::unexpected(tail.error());
  Json markers = Json::array();
  if (auto m = scan(f->fd())) {
    for (std::string& s : *m) markers.push_back(std::move(s));
  } else {
    markers.push_back("UNREADABLE");
  }
  return Json{{"head", hex_lower(*head)},
              {"tail", hex_lower(*tail)},
              {"size", size},
              {"markers", std::move(markers)}};
}

Answer file_pause(Engine& e, const Json& params) {
  return on_file(e, params, [](Client& c, const files::Hash& f) { c.pause_download(f); });
}

Answer file_cancel(Engine& e, const Json& params) {
  return on_file(e, params, [](Client& c, const files::Hash& f) { c.cancel_download(f); });
}

Answer qr_decode_method(Engine&, const Json& params) {
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  const auto text = decode_qr(*path);
  return Json{{"text", text ? Json(*text) : Json()}};
}

}  // namespace wxr::api
