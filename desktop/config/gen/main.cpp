// wxr_config_gen: the build-time half of the desktop configuration.
//
//   wxr_config_gen assets <root> <name> <out-dir>
//     embeds every file below <root> as the asset table
//     `wxr::config::embedded::<name>()`: <out-dir>/<name>.bin (the brotli streams, back to
//     back), <out-dir>/<name>.cpp and <out-dir>/include/embedded/<name>.h.
//   wxr_config_gen icon <png> <out.cpp>
//     decodes the window icon to RGBA once, here, so start-up does no PNG work.
//
// The build runs it every time: it reads the folder afresh, recompresses only files whose
// contents changed, and writes an output only when its bytes change, so an unchanged
// folder rebuilds nothing and no file date can make the table stale.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config/assets.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "wxr_config_gen: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + p.string());
  return out;
}

void write_if_changed(const fs::path& p, std::string_view text) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    Bytes old = read_file(p);
    if (std::string_view(reinterpret_cast<const char*>(old.data()), old.size()) == text) return;
  }
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) fail("cannot write " + p.string());
}

bool is_text(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
}

Bytes brotli(std::span<const std::uint8_t> in, std::string_view type) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;  // the bound overflows only for absurd inputs
  Bytes out(size);
  BrotliEncoderMode mode = is_text(type)               ? BROTLI_MODE_TEXT
                           : type.starts_with("font/") ? BROTLI_MODE_FONT
                                                       : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, in.size(), in.data(),
                             &size, out.data())) {
    fail("brotli failed");
  }
  out.resize(size);
  return out;
}

// A cached stream is used only if it still gives the file back exactly.
bool decodes_to(const Bytes& stream, const Bytes& data) {
  Bytes out(data.size() + 1);
  std::size_t size = out.size();
  return BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         size == data.size() && std::equal(data.begin(), data.end(), out.begin());
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, 32> d{};
  unsigned int n = 0;
  if (!EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha256(), nullptr) || n != 32) {
    fail("SHA-256 failed");
  }
  return d;
}

std::string base64(std::span<const std::uint8_t> in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex(std::span<const std::uint8_t> in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : in) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A C++ string literal of arbitrary bytes; fixed-width octal escapes never run into the
// next character.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// "/rel/path" of every regular file below root (links to files included), sorted.
std::vector<std::string> list_files(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return names;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec))
      names.push_back("/" + it->path().lexically_relative(root).generic_string());
  }
  if (ec) fail("cannot list " + root.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

// Compressed streams of earlier runs by the SHA-256 of their input, so a build
// recompresses only what changed. Kept beside the outputs as "<hex> <bytes of stream>"
// lines plus the streams back to back.
class Cache {
 public:
  explicit Cache(const fs::path& base)
      : index_(base.string() + ".cache"), blob_(base.string() + ".cache.bin") {
    std::error_code ec;
    if (!fs::exists(index_, ec) || !fs::exists(blob_, ec)) return;
    Bytes text = read_file(index_), blob = read_file(blob_);
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string key;
    std::size_t size = 0, at = 0;
    while (in >> key >> size && at + size <= blob.size()) {
      old_[key] = Bytes(blob.begin() + at, blob.begin() + at + size);
      at += size;
    }
  }
  const Bytes* find(const std::string& key) const {
    auto it = old_.find(key);
    return it == old_.end() ? nullptr : &it->second;
  }
  void keep(const std::string& key, const Bytes& stream) {
    index_text_ += key + " " + std::to_string(stream.size()) + "\n";
    blob_text_.append(stream.begin(), stream.end());
  }
  void save() const {
    write_if_changed(blob_, blob_text_);
    write_if_changed(index_, index_text_);
  }

 private:
  fs::path index_, blob_;
  std::map<std::string, Bytes> old_;
  std::string index_text_, blob_text_;
};

struct Entry {
  std::string path;
  std::string_view type;
  std::size_t offset, compressed, size;
  std::string hash;  // empty unless a script
};

std::string table_source(const std::string& name, const fs::path& blob_path,
                         const std::vector<Entry>& entries, std::string_view blob_digest) {
  std::ostringstream o;
  const std::string sym = "wxr_embedded_blob_" + name;
  o << "// Generated by wxr_config_gen; do not edit.\n"
    << "// blob sha256 " << blob_digest << "\n"
    << "#include \"embedded/" << name << ".h\"\n\n"
    << "__asm__(\".section .rodata." << sym << ",\\\"a\\\",@progbits\\n\"\n"
    << "        \".balign 16\\n.globl " << sym << "\\n.hidden " << sym << "\\n"
    << sym << ":\\n\"\n"
    << "        \".incbin \" " << literal("\"" + blob_path.string() + "\"") << " \"\\n\"\n"
    << "        \".byte 0\\n.previous\\n\");\n"
    << "extern \"C\" const unsigned char " << sym << "[];\n\n"
    << "namespace wxr::config::embedded {\nnamespace {\n\n";
  std::size_t scripts = 0;
  if (!entries.empty()) {
    o << "const EmbeddedAsset kAssets[] = {\n";
    for (const auto& e : entries) {
      o << "    {" << literal(e.path) << ", " << literal(e.type) << ", {" << sym << " + "
        << e.offset << ", " << e.compressed << "}, " << e.size << "},\n";
    }
    o << "};\n";
    for (const auto& e : entries) scripts += !e.hash.empty();
  }
  if (scripts) {
    o << "const std::string_view kScriptHashes[] = {\n";
    for (const auto& e : entries) {
      if (!e.hash.empty()) o << "    " << literal(e.hash) << ",\n";
    }
    o << "};\n";
  }
  bool has_index = std::any_of(entries.begin(), entries.end(),
                               [](const Entry& e) { return e.path == "/index.html"; });
  if (has_index) o << "const PageHashes kPages[] = {{\"/index.html\", {}}};\n";
  o << "\n}  // namespace\n\nconst AssetTable& " << name << "() {\n"
    << "  static const AssetTable table{" << (entries.empty() ? "{}" : "kAssets") << ", "
    << (scripts ? "kScriptHashes" : "{}") << ", " << (has_index ? "kPages" : "{}")
    << "};\n  return table;\n}\n\n"
    << "}  // namespace wxr::config::embedded\n";
  return o.str();
}

std::string table_header(const std::string& name) {
  return "// Generated by wxr_config_gen; do not edit.\n#pragma once\n#include "
         "\"desktop/config/assets.h\"\n\nnamespace wxr::config::embedded {\n// The embedded "
         "folder, "
         "built once at build time; lives for the whole process.\nconst AssetTable& " +
         name + "();\n}  // namespace wxr::config::embedded\n";
}

int embed(const fs::path& root, const std::string& name, const fs::path& out_dir) {
  std::vector<Entry> entries;
  std::string blob;
  Cache cache(out_dir / name);
  for (const auto& path : list_files(root)) {
    Bytes data = read_file(root / path.substr(1));
    auto type = wxr::config::content_type_for(path);
    auto digest = sha256(data);
    // The type is part of the key: it picks the compressor's mode.
    std::string key = hex(digest) + ":" + std::string(type);
    const Bytes* cached = cache.find(key);
    Bytes packed = cached && decodes_to(*cached, data) ? *cached : brotli(data, type);
    cache.keep(key, packed);
    Entry e{path, type, blob.size(), packed.size(), data.size(), {}};
    if (is_script(path)) e.hash = "'sha256-" + base64(digest) + "'";
    blob.append(packed.begin(), packed.end());
    entries.push_back(std::move(e));
  }
  auto bin = out_dir / (name + ".bin");
  write_if_changed(bin, blob);
  auto digest = hex(sha256({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()}));
  write_if_changed(out_dir / (name + ".cpp"),
                   table_source(name, fs::absolute(bin), entries, digest));
  write_if_changed(out_dir / "include" / "embedded" / (name + ".h"), table_header(name));
  cache.save();
  return 0;
}

int icon(const fs::path& png_path, const fs::path& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
    fail("cannot decode " + png_path.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  Bytes rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    fail("cannot decode " + png_path.string() + ": " + image.message);
  }
  std::ostringstream o;
  o << "// Generated by wxr_config_gen from " << png_path.filename().string()
    << "; do not edit.\n#include <cstdint>\n\nnamespace wxr::config {\n"
    << "extern const std::uint32_t kWindowIconWidth = " << image.width << ";\n"
    << "extern const std::uint32_t kWindowIconHeight = " << image.height << ";\n"
    << "extern const std::uint8_t kWindowIconRgba[] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i)
    o << (i % 16 ? " " : "\n    ") << int(rgba[i]) << ",";
  o << "\n};\n}  // namespace wxr::config\n";
  write_if_changed(out, o.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "assets") return embed(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "icon") return icon(args[1], args[2]);
  std::fprintf(stderr,
               "usage: wxr_config_gen assets <root> <name> <out-dir>\n"
               "       wxr_config_gen icon <png> <out.cpp>\n");
  return 2;
}
