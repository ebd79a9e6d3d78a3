#include "desktop/settings.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/addr.h"

namespace wxr::desktop::settings {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kFile = "settings.json";
constexpr std::size_t kShownBytes = 80;

// A text from the file for a log line: quoted, escaped, and cut short.
std::string shown(std::string_view text) {
  const bool cut = text.size() > kShownBytes;
  std::string out = json(std::string(text.substr(0, kShownBytes)))
                        .dump(-1, ' ', false, json::error_handler_t::replace);
  return cut ? out + "…" : out;
}

bool unspecified(const SocketAddr& a) {
  return std::all_of(a.octets().begin(), a.octets().end(), [](std::uint8_t b) { return b == 0; });
}

// Collects the peers that pass, each once, up to the cap.
class Peers {
 public:
  explicit Peers(const Log& log) : log_(log) {}

  void add(std::string_view entry, std::string_view from) {
    const auto a = SocketAddr::parse(entry);
    if (!a || a->port == 0 || unspecified(*a)) {
      refuse(entry, from, "not an IP address with a port");
      return;
    }
    std::string text = a->to_string();
    if (std::find(taken_.begin(), taken_.end(), text) != taken_.end()) return;
    if (taken_.size() == kMaxBootstrapPeers) {
      refuse(entry, from, "more than " + std::to_string(kMaxBootstrapPeers) + " peers");
      return;
    }
    taken_.push_back(std::move(text));
  }
  void refuse(std::string_view entry, std::string_view from, std::string_view why) {
    log_(std::string(from) + ": bootstrap peer " + shown(entry) + " refused: " + std::string(why));
  }

  std::string joined() const {
    std::string out;
    for (const std::string& t : taken_) out += (out.empty() ? "" : ",") + t;
    return out;
  }

 private:
  const Log& log_;
  std::vector<std::string> taken_;
};

std::string from_list(std::string_view list, const Log& log) {
  Peers peers(log);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (const std::string_view piece = list.substr(0, comma); !piece.empty()) {
      peers.add(piece, "built-in list");
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return peers.joined();
}

}  // namespace

std::optional<fs::path> settings_path(Platform& platform) {
  auto base = platform.app_data_dir();
  if (!base) return std::nullopt;
  return *base / kFile;
}

std::string bootstrap_peers(std::optional<std::string_view> text, std::string_view fallback,
                            const Log& log) {
  if (!text) return from_list(fallback, log);
  const json obj = json::parse(*text, nullptr, false);
  if (!obj.is_object()) {
    log(std::string(kFile) + " is not a JSON object: its settings are ignored");
    return from_list(fallback, log);
  }
  const auto it = obj.find("bootstrap");
  if (it == obj.end()) return from_list(fallback, log);
  if (!it->is_array()) {
    log(std::string(kFile) + ": \"bootstrap\" is not a list of peers: the built-in list holds");
    return from_list(fallback, log);
  }
  Peers peers(log);
  for (const json& entry : *it) {
    if (entry.is_string()) {
      peers.add(entry.get_ref<const std::string&>(), kFile);
    } else {
      peers.refuse(entry.dump(-1, ' ', false, json::error_handler_t::replace), kFile, "not a text");
    }
  }
  return peers.joined();
}

std::string bootstrap_setting(Platform& platform, std::string_view fallback, const Log& log) {
  const auto path = settings_path(platform);
  if (!path) return bootstrap_peers(std::nullopt, fallback, log);
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log(std::string(kFile) + " not read: " + ec.message());
    }
    return bootstrap_peers(std::nullopt, fallback, log);
  }
  if (size > kMaxFileBytes) {
    log(std::string(kFile) + " is larger than " + std::to_string(kMaxFileBytes) +
        " bytes: its settings are ignored");
    return bootstrap_peers(std::nullopt, fallback, log);
  }
  std::ifstream in(*path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    log(std::string(kFile) + " not read");
    return bootstrap_peers(std::nullopt, fallback, log);
  }
  return bootstrap_peers(text, fallback, log);
}

}  // namespace wxr::desktop::settings
