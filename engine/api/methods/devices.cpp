#include "api/methods/devices.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "api/engine.h"
#include "api/features_search.h"
#include "api/input_file.h"
#include "api/methods/conversations.h"
#include "api/rkwords.h"
#include "base/wire.h"
#include "keys/crypto.h"
#include "store/fileops.h"

namespace wxr::api {

namespace {

EngineError coded(const rkwords::CodedText& t) { return EngineError::coded(t.code, t.message); }

EngineError os_error(int err) { return EngineError::io(std::strerror(err)); }

// A key typed by the user, decoded; a bad key counts against the limiter, words of
// two languages do not.
std::expected<Secret<32>, rkwords::Miss<EngineError>> decode_words(std::string_view text) {
  auto d = rkwords::decode_detail(text);
  if (!d) {
    return std::unexpected(rkwords::Miss<EngineError>{coded(rkwords_error_code(d.error())),
                                                      d.error() == rkwords::DecodeError::BadKey});
  }
  return std::move(d->key);
}

std::optional<Secret<32>> root_seed_of(Engine& e) {
  return e.call([](Client& c, std::uint64_t) { return c.root_seed(); });
}

}  // namespace

Answer recovery_key(Engine& e, const Json& params) {
  std::string lang_text = "en";
  if (params.is_object()) {
    if (const auto it = params.find("lang"); it != params.end() && it->is_string()) {
      lang_text = it->get<std::string>();
    }
  }
  const std::size_t lang = rkwords::lang_of(lang_text);
  const std::optional<Secret<32>> seed = root_seed_of(e);
  if (!seed) {
    return std::unexpected(
        EngineError::coded("NO_ROOT", "this device does not hold the account key"));
  }
  const rkwords::Phrase words = rkwords::encode(*seed, lang);
  std::string key;
  Json list = Json::array();
  for (const std::string_view w : words) {
    if (!key.empty()) key += ' ';
    key += w;
    list.push_back(std::string(w));
  }
  return Json{{"key", std::move(key)},
              {"words", std::move(list)},
              {"lang", lang == rkwords::kIndonesian ? "id" : "en"},
              {"qr", rkwords::qr(words)}};
}

Answer restore(Engine& e, const Json& params) {
  auto text = str_param(params, "key");
  if (!text) return std::unexpected(text.error());
  auto seed = rkwords::guarded(
      e.now_ms(), [&] { return decode_words(*text); },
      [](std::uint64_t until) { return features::rate_limited(until); });
  secure_wipe(text->data(), text->size());
  if (!seed) return std::unexpected(seed.error());
  const std::uint8_t result =
      e.call([s = std::move(*seed)](Client& c, std::uint64_t) { return c.restore_root(s); });
  if (result != 255) {
    return std::unexpected(
        EngineError::coded("OTHER_ACCOUNT", "this device already holds a different account key"));
  }
  return Json::object();
}

Answer passcode_hash(Engine&, const Json& params) {
  auto passcode = str_param(params, "passcode");
  if (!passcode) return std::unexpected(passcode.error());
  auto salt = str_param(params, "salt");
  if (!salt) return std::unexpected(salt.error());
  auto hash = backup::passcode_hash(*passcode, as_bytes(*salt));
  secure_wipe(passcode->data(), passcode->size());
  if (!hash) return std::unexpected(EngineError::coded("KDF", "passcode hash failed"));
  return Json{{"hash", hex_lower(hash->view())}};
}

namespace {

// The system's text for the failed file operation (errno as the call left it).
EngineError fs_error(std::string_view what) {
  const int err = errno;
  return err != 0 ? os_error(err) : EngineError::io(std::string(what));
}

// Writes bytes to "<path>.part", syncs it, renames it over path and syncs the
// directory, so path holds either its old content or the whole new one.
std::expected<void, EngineError> write_whole(const std::string& path, ByteView bytes) {
  const auto fs = fileops::posix();
  const std::string part = path + ".part";
  errno = 0;
  if (!fs->write_file(part, bytes, true)) {
    const EngineError e = fs_error("the backup cannot be written");
    (void)fs->unlink(part);
    return std::unexpected(e);
  }
  if (!fs->rename(part, path)) {
    const EngineError e = fs_error("the backup cannot be moved into place");
    (void)fs->unlink(part);
    return std::unexpected(e);
  }
  const std::size_t slash = path.rfind('/');
  (void)fs->sync_dir(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  return {};
}

}  // namespace

Answer backup_export(Engine& e, const Json& params) {
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  std::optional<Secret<32>> seed = root_seed_of(e);
  if (!seed) {
    return std::unexpected(EngineError::coded(
        "NO_ROOT", "only the device that holds the account key can make a backup"));
  }
  auto blob = e.call([s = std::move(*seed)](Client& c, std::uint64_t) mutable {
    return c.backup_export(BackupSecret{BackupSecret::Kind::Recovery, std::move(s)});
  });
  if (!blob) return std::unexpected(backup_error(blob.error()));
  if (auto w = write_whole(*path, *blob); !w) return std::unexpected(w.error());
  return Json{{"size", blob->size()}};
}

Answer backup_stage(Engine& e, const Json& params) {
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  auto bytes = read_input_file(*path, kMaxBackupFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  using Miss = rkwords::Miss<EngineError>;
  auto counts = rkwords::guarded(
      e.now_ms(),
      [&]() -> std::expected<backup::StageCounts, Miss> {
        auto text = str_param(params, "recoveryKey");
        if (!text) return std::unexpected(Miss{text.error(), false});
        auto key = decode_words(*text);
        secure_wipe(text->data(), text->size());
        if (!key) return std::unexpected(std::move(key.error()));
        auto staged = e.call([&bytes, k = std::move(*key)](Client& c, std::uint64_t) mutable {
          return backup::stage(c.store(), *bytes,
                               BackupSecret{BackupSecret::Kind::Recovery, std::move(k)});
        });
        if (!staged) {
          return std::unexpected(
              Miss{backup_error(staged.error()), staged.error() == BackupError::WrongSecret});
        }
        return *staged;
      },
      [](std::uint64_t until) { return features::rate_limited(until); });
  if (!counts) return std::unexpected(counts.error());
  return Json{{"keys", counts->records},
              {"chats", counts->conversations},
              {"messages", counts->messages},
              {"restartRequired", true}};
}

namespace features {
EngineError rate_limited(std::uint64_t until) { return coded(rkwords::rate_limited(until)); }
}  // namespace features

EngineError backup_error(BackupError e) {
  switch (e) {
    case BackupError::BadBackup:
      return EngineError::coded("BAD_BACKUP", "not a Wexmor backup");
    case BackupError::WrongSecret:
      return EngineError::coded("WRONG_SECRET", "this backup was made with another Recovery Key");
    case BackupError::Truncated:
      return EngineError::coded("TRUNCATED", "the backup file is incomplete or was changed");
    case BackupError::Kdf:
      return EngineError::coded("KDF", "could not derive the key");
    case BackupError::Io:
      break;
  }
  return EngineError::io("the store refused the write");
}

Answer recovery_valid(Engine&, const Json& params) {
  auto key = str_param(params, "key");
  if (!key) return std::unexpected(key.error());
  const bool ok = rkwords::decode_detail(*key).has_value();
  secure_wipe(key->data(), key->size());
  return Json{{"ok", ok}};
}

Answer recovery_suggest(Engine&, const Json& params) {
  auto prefix = str_param(params, "prefix");
  if (!prefix) return std::unexpected(prefix.error());
  Json words = Json::array();
  for (const std::string_view w : rkwords::suggest(*prefix, 4)) words.push_back(std::string(w));
  return Json{{"words", std::move(words)}};
}

}  // namespace wxr::api

// ---- The own account's devices, signatures and name ----

namespace wxr::api::conv {

Answer devices(Engine& e, const Json&) {
  return e.call([](Client& c, std::uint64_t) {
    Json out = Json::array();
    for (const Client::DeviceInfo& d : c.devices()) {
      out.push_back({{"device", hex_lower(d.device)},
                     {"name", utf8_text(as_bytes(d.name))},
                     {"revoked", d.revoked},
                     {"this", d.this_device}});
    }
    return out;
  });
}

Answer approve_device(Engine& e, const Json& p) {
  auto device = hex_param<32>(p, "device");
  if (!device) return std::unexpected(device.error());
  const bool yes = flag_on(p, "approve");
  const bool ok = e.call(
      [d = *device, yes](Client& c, std::uint64_t now) { return c.approve_link(now, d, yes); });
  if (!ok) {
    return std::unexpected(
        EngineError::coded("NO_PENDING_LINK", "no pending link for this device here"));
  }
  return Json{{"ok", true}};
}

Answer revoke_device(Engine& e, const Json& p) {
  auto device = hex_param<32>(p, "device");
  if (!device) return std::unexpected(device.error());
  const bool ok =
      e.call([d = *device](Client& c, std::uint64_t now) { return c.revoke_device(now, d); });
  if (!ok) {
    return std::unexpected(
        EngineError::coded("NOT_ALLOWED", "only the device holding the account key can revoke"));
  }
  return Json::object();
}

Answer sign(Engine& e, const Json& p) {
  auto msg = str_param(p, "msg");
  if (!msg) return std::unexpected(msg.error());
  return e.call([m = app_sig_message(*msg)](Client& c, std::uint64_t) {
    return Json{{"sig", hex_lower(c.identity().sign(m))}, {"identity", hex_lower(c.id())}};
  });
}

Answer verify_sig(Engine&, const Json& p) {
  auto identity = hex_param<32>(p, "identity");
  if (!identity) return std::unexpected(identity.error());
  auto sig = hex_param<64>(p, "sig");
  if (!sig) return std::unexpected(sig.error());
  auto msg = str_param(p, "msg");
  if (!msg) return std::unexpected(msg.error());
  return Json{{"ok", crypto::verify(*identity, app_sig_message(*msg), *sig)}};
}

Answer set_name(Engine& e, const Json& p) {
  auto name = str_param(p, "name");
  if (!name) return std::unexpected(name.error());
  e.call([n = std::move(*name)](Client& c, std::uint64_t) { c.set_name(n); });
  return Json::object();
}

}  // namespace wxr::api::conv

// ---- History transfer to the own devices ----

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
