#include "desktop/recovery.h"

#include <qrencode.h>
#include <zbar.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "desktop/off_rt.h"
#include "desktop/refusals.h"

namespace wxr::desktop {

using nlohmann::json;

std::string_view recovery_reason(std::string_view lang) {
  return lang.starts_with("id") ? "menampilkan Kunci Pemulihan Wexmor"
                                : "show your Wexmor Recovery Key";
}

std::string password_prompt(std::string_view user, std::string_view reason) {
  const std::string r(reason), u(user);
  if (reason == recovery_reason("id")) {
    return "Ketik kata sandi login " + (u.empty() ? std::string("Anda") : u) + " untuk " + r + ".";
  }
  if (u.empty()) return "Type your login password to " + r + ".";
  return "Type the login password of " + u + " to " + r + ".";
}

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string normalise_words(std::string_view words) {
  std::string out;
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && is_blank(words[i])) ++i;
    const std::size_t start = i;
    while (i < words.size() && !is_blank(words[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(words.substr(start, i - start));
  }
  return out;
}

std::string trim_blank(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

CommandResult shape_recovery_answer(std::string_view answer) {
  json parsed;
  try {
    parsed = json::parse(answer);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  json out = json::object();
  for (const char* key : {"qr", "words"}) {
    out[key] = parsed.is_object() && parsed.contains(key) ? parsed[key] : json(nullptr);
  }
  return out;
}

namespace {

// One engine request on a fresh thread. Not a coroutine: g++ 12 mangles lambdas
// that capture a coroutine's parameters.
runtime::Task<std::expected<std::expected<std::string, std::string>, std::string>> request_job(
    EngineHandle e, std::string method, json params) {
  return off_rt([e, method, body = params.dump()] { return e->request(method, body); });
}

runtime::Task<std::expected<std::string, std::string>> engine_call(EngineHandle e,
                                                                   std::string method,
                                                                   json params) {
  auto r = co_await request_job(std::move(e), std::move(method), std::move(params));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

runtime::Task<std::expected<std::expected<void, std::string>, std::string>> auth_job(
    OsAuthFn auth, std::string reason) {
  return off_rt([auth, reason] { return auth(reason); });
}

// The command's engine handle, released off the runtime thread when it ends: it may
// be the last one.
struct HeldEngine {
  std::function<void(EngineHandle)> release;
  EngineHandle engine;
  ~HeldEngine() { release(std::move(engine)); }
};

}  // namespace

AsyncResult show_recovery(RecoveryParts parts, std::string window, std::string lang,
                          OsAuthFn auth) {
  auto e = running_engine(parts.engine_slot);
  if (!e) co_return std::unexpected(e.error());
  HeldEngine held{parts.release_engine, std::move(*e)};
  // Taken, not read: two showings at once cannot both skip the check.
  FreshKey offered = FreshKey::kOffered;
  const bool fresh = parts.fresh_account.compare_exchange_strong(offered, FreshKey::kShowing);
  if (!fresh) {
    auto authed = co_await auth_job(auth, std::string(recovery_reason(lang)));
    if (!authed) co_return std::unexpected(authed.error());
    if (!*authed) co_return std::unexpected(authed->error());
  }
  (void)parts.platform.set_content_protected(window, true);
  json params = json::object();
  params["lang"] = lang;
  auto answer = co_await engine_call(held.engine, std::string("recoveryKey"), std::move(params));
  CommandResult shaped = answer ? shape_recovery_answer(*answer) : std::unexpected(answer.error());
  // Nothing was shown: the offer stands, unless a restore or link ended it meanwhile.
  if (fresh) {
    FreshKey showing = FreshKey::kShowing;
    (void)parts.fresh_account.compare_exchange_strong(showing,
                                                      shaped ? FreshKey::kNo : FreshKey::kOffered);
  }
  co_return shaped;
}

AsyncResult restore_recovery(RecoveryParts parts, std::string words, std::string name) {
  parts.fresh_account.store(FreshKey::kNo);
  auto e = running_engine(parts.engine_slot);
  if (!e) co_return std::unexpected(e.error());
  HeldEngine held{parts.release_engine, std::move(*e)};
  json key = json::object();
  key["key"] = normalise_words(words);
  auto restored = co_await engine_call(held.engine, std::string("restore"), std::move(key));
  if (!restored) co_return std::unexpected(restored.error());
  json named_params = json::object();
  named_params["name"] = trim_blank(name);
  auto named = co_await engine_call(held.engine, std::string("setName"), std::move(named_params));
  if (!named) co_return std::unexpected(named.error());
  co_return nullptr;
}

// ---------------------------------------------------------------------------------
// QR codes

std::expected<QrCode, std::string> qr_encode(std::string_view text) {
  const std::string data(text);
  // The string form picks segment modes but stops at a zero byte; such text goes
  // whole in byte mode.
  QRcode* q =
      data.find('\0') == std::string::npos
          ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(data.size()),
                              reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M);
  if (!q) {
    if (errno == ERANGE) return std::unexpected(std::string("data too long"));
    if (errno == ENOMEM) return std::unexpected(std::string("out of memory"));
    return std::unexpected(std::string("invalid character"));
  }
  QrCode code;
  code.width = static_cast<std::uint32_t>(q->width);
  code.modules.resize(std::size_t{code.width} * code.width);
  for (std::size_t i = 0; i < code.modules.size(); ++i) code.modules[i] = q->data[i] & 1;
  QRcode_free(q);
  return code;
}

std::string qr_svg_text(const QrCode& code) {
  const std::string side = std::to_string((code.width + 8) * 4);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side +
         "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=\"" + side + "\" height=\"" + side + "\" fill=\"#FFFFFF\"/>";
  svg += "<path fill=\"#0F1419\" d=\"";
  for (std::uint32_t y = 0; y < code.width; ++y) {
    for (std::uint32_t x = 0; x < code.width; ++x) {
      if (!code.modules[std::size_t{y} * code.width + x]) continue;
      svg += "M" + std::to_string((x + 4) * 4) + " " + std::to_string((y + 4) * 4) + "h4v4h-4z";
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

std::string qr_matrix_text(const QrCode& code) {
  std::string out;
  out.reserve(code.modules.size());
  for (const std::uint8_t m : code.modules) out += m ? '1' : '0';
  return out;
}

std::optional<std::string> qr_scan_grey(std::uint64_t width, std::uint64_t height, ByteView body) {
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  if (width > body.size() / height || width * height != body.size()) return std::nullopt;
  std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t*)> scanner(
      zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
  std::unique_ptr<zbar::zbar_image_t, void (*)(zbar::zbar_image_t*)> image(
      zbar::zbar_image_create(), zbar::zbar_image_destroy);
  if (!scanner || !image) return std::nullopt;
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(width),
                            static_cast<unsigned>(height));
  // The picture stays ours; zbar only reads it during the scan.
  zbar::zbar_image_set_data(image.get(), body.data(), body.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return std::nullopt;
  for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(image.get()); s;
       s = zbar::zbar_symbol_next(s)) {
    if (zbar::zbar_symbol_get_type(s) != zbar::ZBAR_QRCODE) continue;
    const char* data = zbar::zbar_symbol_get_data(s);
    const unsigned len = zbar::zbar_symbol_get_data_length(s);
    if (data) return utf8_lossy_text(std::string_view(data, len));
  }
  return std::nullopt;
}

namespace {

CommandResult encoded(std::string_view text, std::string (*render)(const QrCode&)) {
  auto code = qr_encode(text);
  if (!code) return std::unexpected(code.error());
  return render(*code);
}

}  // namespace

AppAuth password_auth(OsAuth::Options options) {
  options.prompt = nullptr;
  std::string user = options.user;
  auto auth = std::make_shared<OsAuth>(std::move(options));
  return [auth, user](Platform& platform) -> OsAuthFn {
    return [auth, user, p = &platform](std::string_view reason) {
      return auth->check(reason, [p, &user](std::string_view r) {
        return p->password_dialog("Wexmor", password_prompt(user, r));
      });
    };
  };
}

void install_recovery(Commands& c, AppAuth auth, PartsOf<RecoveryParts> parts) {
  c.recovery_show = [auth, parts](AppPtr app, std::string window, std::string lang) {
    RecoveryParts p = parts(app);
    OsAuthFn confirm = auth(p.platform);
    return show_recovery(std::move(p), std::move(window), std::move(lang), std::move(confirm));
  };
  c.recovery_restore = [parts](AppPtr app, std::string words, std::string name) {
    return restore_recovery(parts(app), std::move(words), std::move(name));
  };
  c.recovery_hide = [parts](const AppPtr& app, std::string window) -> CommandResult {
    (void)parts(app).platform.set_content_protected(window, false);
    return nullptr;
  };
  c.qr_svg = [](const AppPtr&, std::string text) { return encoded(text, qr_svg_text); };
  c.qr_matrix = [](const AppPtr&, std::string text) -> CommandResult {
    auto code = qr_encode(text);
    if (!code) return std::unexpected(code.error());
    return json::array({code->width, qr_matrix_text(*code)});
  };
  c.qr_scan = [](const AppPtr&, std::uint64_t w, std::uint64_t h, Bytes body) -> CommandResult {
    auto text = qr_scan_grey(w, h, body);
    if (!text) return nullptr;
    return *text;
  };
}

}  // namespace wxr::desktop
