#include "api/features_history.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "api/engine.h"
#include "api/features_search.h"
#include "api/input_file.h"
#include "api/methods_recovery.h"
#include "base/wire.h"
#include "keys/crypto.h"
#include "store/fileops.h"

namespace wxr::api::features {

namespace {

EngineError os_error(std::string_view fallback) {
  const int err = errno;
  return EngineError::io(err != 0 ? std::string(std::strerror(err)) : std::string(fallback));
}

std::string_view file_error_text(files::FileError e) {
  switch (e) {
    case files::FileError::NotFound:
      return "the file does not exist";
    case files::FileError::Denied:
      return "permission denied";
    case files::FileError::NoSpace:
      return "no space left";
    case files::FileError::NotRegular:
      return "not a regular file";
    case files::FileError::TooLarge:
      return "the file is too large";
    case files::FileError::Changed:
      return "the file changed while it was read";
    case files::FileError::Io:
    case files::FileError::BadChunk:
      break;
  }
  return "input/output error";
}

}  // namespace

Answer history_offer(Engine& e, const Json& params) {
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  const std::uint64_t since = history_since(params, e.now_ms());
  const Secret<32> key = crypto::random_secret<32>();
  auto exported =
      e.call([&key, since](Client& c, std::uint64_t) { return c.history_export(since, key); });
  if (!exported) return std::unexpected(backup_error(exported.error()));
  errno = 0;
  if (!fileops::posix()->write_file(*path, exported->first, true)) {
    return std::unexpected(os_error("the history file cannot be written"));
  }
  auto manifest =
      e.call([&path](Client& c, std::uint64_t) -> std::expected<Bytes, files::FileError> {
        auto m = c.share_path(*path);
        if (!m) return std::unexpected(m.error());
        wire::Writer w;
        m->encode(w);
        return std::move(w).finish();
      });
  if (!manifest)
    return std::unexpected(EngineError::io(std::string(file_error_text(manifest.error()))));
  return Json{{"manifest", hex_lower(*manifest)},
              {"key", hex_lower(key.view())},
              {"messages", exported->second},
              {"size", exported->first.size()}};
}

Answer history_import(Engine& e, const Json& params) {
  auto from = hex_param<32>(params, "from");
  if (!from) return std::unexpected(from.error());
  auto key_bytes = hex_param<32>(params, "key");
  if (!key_bytes) return std::unexpected(key_bytes.error());
  const Secret<32> key(*key_bytes);
  secure_wipe(key_bytes->data(), key_bytes->size());
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  auto bytes = read_input_file(*path, kMaxBackupFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto counts =
      e.call([&](Client& c, std::uint64_t) { return c.history_import(*from, *bytes, key); });
  if (!counts) {
    // The client reports a sender that is no other own device like a wrong key.
    if (counts.error() == BackupError::WrongSecret) {
      return std::unexpected(
          EngineError::coded("NOT_OWN_DEVICE", "history only from your own linked devices"));
    }
    return std::unexpected(backup_error(counts.error()));
  }
  drop_search_index(e);
  return Json{{"chats", counts->first}, {"messages", counts->second}};
}

std::uint64_t history_since(const Json& params, std::uint64_t now_ms) {
  if (const auto since = count_member(params, "sinceMs")) return *since;
  return now_ms > kHistoryDefaultMs ? now_ms - kHistoryDefaultMs : 0;
}

Answer history_request(Engine& e, const Json&) {
  const std::size_t asked =
      e.call([](Client& c, std::uint64_t now) { return c.request_history(now, true); });
  return Json{{"asked", asked}};
}

}  // namespace wxr::api::features
