#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "api/methods/files.h"
#include "api/testing/engine_peers.h"
#include "api/tests/engine_fixture.h"
#include "client/client_files.h"
#include "client/store_keys.h"
#include "client/testing/random_file.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
namespace keys = client::keys;

constexpr std::uint64_t kTenMiB = 10ull << 20;

std::string hex_of(const std::string& bytes) { return hex_lower(as_bytes(bytes)); }

std::optional<Bytes> stored(Peer& p, const std::string& key) {
  return p.engine->call([key](Client& c, std::uint64_t) { return c.store().get(key); });
}

std::string dlmeta_key(const std::string& file_hex) {
  return std::string(keys::kDownloadMeta) + file_hex;
}

// Shares, downloads and the progress of downloads between two engines: a 10 MiB
// file arrives whole; downloads without a reachable source stay running, which
// makes their progress, pausing and cancelling observable.
TEST(FileMethods, ShareDownloadProgressPauseCancel) {
  WXR_IN_NETNS([]() -> std::string {
    Peer a, b;
    for (Peer* p : {&a, &b}) {
      if (auto e = p->start(); !e.empty()) return e;
    }
    if (!connect(a, b, 0x31)) return "the engines did not connect";
    Fails f;
    const std::string src = a.dir.sub("big.bin");
    client::testing::write_random_file(src, kTenMiB, 0x46);
    const Json shared = a.ask("file.share", {{"path", src}});
    if (!shared.is_object()) return "share: " + shared.dump();
    f.eq(shared["size"], Json(kTenMiB), "shared size");
    f.eq(shared["file"].get<std::string>().size(), 64u, "file id");
    const std::string manifest = shared["manifest"];
    const std::string file = shared["file"];

    const std::string dst = b.dir.sub("big.out");
    f.eq(b.ask("file.download", {{"manifest", manifest}, {"dest", dst}, {"maxSize", kTenMiB - 1}}),
         Json("error: invalid argument: too large"), "one byte too small");
    f.eq(b.ask("file.download",
               {{"manifest", manifest}, {"dest", dst}, {"maxSize", kTenMiB}, {"from", {1, a.hex}}}),
         Json{{"file", file}}, "download");
    const Json running = b.ask("file.progress", {{"file", file}});
    if (running["active"] == true) {
      f.expect(running["have"] <= running["total"], "have <= total: " + running.dump());
      f.eq(running["total"], Json(160), "chunks of 10 MiB");
    } else {
      f.eq(running, Json{{"active", false}}, "progress of a finished download");
    }
    f.expect(b.saw("fileComplete", "file", file, 60s), "fileComplete");
    f.eq(read_text(dst) == read_text(src), true, "the file arrived byte for byte");
    f.eq(b.ask("file.progress", {{"file", file}}), Json{{"active", false}}, "after completion");

    // Downloads from a source that never answers.
    const ByteArray<32> nobody{0x99};
    write_text(a.dir.sub("empty"), "");
    write_text(a.dir.sub("odd"), std::string(65'537, 'o'));
    const Json empty = a.ask("file.share", {{"path", a.dir.sub("empty")}});
    const Json odd = a.ask("file.share", {{"path", a.dir.sub("odd")}});
    const Json from = Json::array({1, hex_lower(nobody), nullptr});
    f.eq(b.ask("file.download",
               {{"manifest", empty["manifest"]}, {"dest", b.dir.sub("empty")}, {"from", from}}),
         Json{{"file", empty["file"]}}, "empty download");
    const auto meta = stored(b, dlmeta_key(empty["file"]));
    std::vector<ByteArray<32>> recorded;
    if (meta) {
      if (auto r = client::decode_dlmeta(*meta)) recorded = r->peers;
    }
    f.eq(recorded, std::vector<ByteArray<32>>{nobody}, "the one source recorded");
    f.eq(b.ask("file.progress", {{"file", empty["file"]}}),
         Json{{"active", true}, {"have", 0}, {"total", 1}}, "progress of an empty file");
    for (const Json& max : {Json(-1), Json("10")}) {
      f.eq(b.ask("file.download",
                 {{"manifest", odd["manifest"]}, {"dest", b.dir.sub("odd")}, {"maxSize", max}}),
           Json{{"file", odd["file"]}}, "maxSize ignored: " + max.dump());
    }
    f.eq(b.ask("file.download", {{"manifest", odd["manifest"]}, {"dest", b.dir.sub("odd2")}}),
         Json{{"file", odd["file"]}}, "a second download");
    f.expect(!std::filesystem::exists(b.dir.sub("odd2")), "the second download changed nothing");
    f.eq(b.ask("file.progress", {{"file", odd["file"]}}),
         Json{{"active", true}, {"have", 0}, {"total", 2}}, "progress of 65,537 bytes");
    f.eq(b.ask("file.pause", {{"file", odd["file"]}}), Json::object(), "pause");
    f.eq(b.ask("file.progress", {{"file", odd["file"]}}), Json{{"active", false}}, "paused");
    f.expect(stored(b, dlmeta_key(odd["file"])).has_value(), "a paused download keeps dlmeta/");
    f.eq(b.ask("file.cancel", {{"file", empty["file"]}}), Json::object(), "cancel");
    f.eq(b.ask("file.progress", {{"file", empty["file"]}}), Json{{"active", false}}, "cancelled");
    f.expect(!stored(b, dlmeta_key(empty["file"])), "a cancelled download loses dlmeta/");
    f.eq(b.ask("file.cancel", {{"file", std::string(64, '0')}}), Json::object(), "cancel unknown");

    // Refusals, before any job.
    const std::string m = manifest;
    struct Bad {
      Json params;
      std::string error;
    };
    const Bad bad[] = {
        {{{"manifest", m.substr(1)}, {"dest", dst}}, "invalid argument: hex"},
        {{{"manifest", "00ff"}, {"dest", dst}}, "invalid argument: manifest"},
        {{{"manifest", m + "00"}, {"dest", dst}}, "invalid argument: manifest"},
        {{{"manifest", m}, {"dest", dst}, {"from", {"abc"}}}, "invalid argument: hex: abc"},
        {{{"manifest", m}}, "invalid argument: missing dest"},
        {{{"dest", dst}}, "invalid argument: missing manifest"},
        {{{"manifest", m}, {"dest", b.dir.sub("no/such/dir")}}, "io: No such file or directory"},
    };
    for (const Bad& c : bad) {
      f.eq(b.ask("file.download", c.params), Json("error: " + c.error), c.params.dump());
    }
    f.eq(a.ask("file.share", {{"path", a.dir.sub("missing")}}),
         Json("error: io: No such file or directory"), "share of a missing path");
    f.eq(a.ask("file.progress", {{"file", "zz"}}), Json("error: invalid argument: hex: zz"),
         "bad file id");
    return f.out;
  });
}

TEST(FileMethods, DeliverOfflineOffersToConnectedHoldersOnly) {
  WXR_IN_NETNS([]() -> std::string {
    Peer owner, recipient, holder;
    for (Peer* p : {&owner, &recipient, &holder}) {
      if (auto e = p->start(); !e.empty()) return e;
    }
    if (!connect(owner, recipient, 0x32) || !connect(owner, holder, 0x33)) {
      return "the engines did not connect";
    }
    holder.engine->call([](Client& c, std::uint64_t) { c.set_accept_helpers(true); });
    Fails f;
    write_text(owner.dir.sub("f"), std::string(100'000, 'h'));
    const Json shared = owner.ask("file.share", {{"path", owner.dir.sub("f")}});
    const std::string file = shared["file"];
    const std::string absent = std::string(64, '7');
    f.eq(owner.ask("file.deliverOffline", {{"file", file},
                                           {"recipient", recipient.hex},
                                           {"holders", {recipient.hex, absent, 3, holder.hex}},
                                           {"ttlS", 10'000'000}}),
         Json{{"holders", {holder.hex}}}, "only the connected holder");
    f.eq(owner.ask("file.deliverOffline", {{"file", file}, {"recipient", recipient.hex}}),
         Json{{"holders", Json::array()}}, "no holders given");
    f.eq(owner.ask("file.deliverOffline",
                   {{"file", absent}, {"recipient", recipient.hex}, {"holders", {holder.hex}}}),
         Json{{"holders", Json::array()}}, "a file not shared");
    f.eq(owner.ask("file.deliverOffline",
                   {{"file", file}, {"recipient", recipient.hex}, {"holders", {"xyz"}}}),
         Json("error: invalid argument: hex: xyz"), "a bad holder");

    const files::Hash fid = *unhex<32>(file);
    std::optional<std::uint64_t> left;
    for (int i = 0; i < 200 && !left; ++i) {
      left = holder.engine->call([fid](Client& c, std::uint64_t) -> std::optional<std::uint64_t> {
        const auto& holds = c.file_tables().holds;
        const auto it = holds.find(fid);
        if (it == holds.end()) return std::nullopt;
        return it->second.expiry - client::unix_now();
      });
      if (!left) std::this_thread::sleep_for(50ms);
    }
    f.expect(left.has_value(), "the holder took the file");
    if (left)
      f.expect(*left > 604'800 - 60 && *left <= 604'800, "seven days: " + std::to_string(*left));
    return f.out;
  });
}

// What file.head answers, on the calling thread.
TEST(FileMethods, HeadReadsTheEndsAndTheMarkers) {
  TempDir t;
  std::string seventy(70'000, 's');
  for (std::size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<char>(i * 7);
  write_text(t.sub("empty"), "");
  write_text(t.sub("hundred"), std::string(100, 'c'));
  write_text(t.sub("seventy"), seventy);
  const auto scan = [](int fd) { return scan_markers_fd(fd); };
  struct Case {
    std::string name, head, tail;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"empty", "", "", 0},
      {"hundred", std::string(100, 'c'), std::string(100, 'c'), 100},
      {"seventy", seventy.substr(0, 65'536), seventy.substr(70'000 - 4'096), 70'000},
  };
  for (const Case& c : cases) {
    auto h = file_head(t.sub(c.name), scan);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(*h, (Json{{"head", hex_of(c.head)},
                        {"tail", hex_of(c.tail)},
                        {"size", c.size},
                        {"markers", Json::array()}}))
        << c.name;
  }
  const std::string zip = std::string("PK\x03\x04", 4) + std::string(22, '\0') + "\x09" +
                          std::string(3, '\0') + "SETUP.EXE";
  write_text(t.sub("zip"), zip);
  EXPECT_EQ((*file_head(t.sub("zip"), scan))["markers"], Json::array({"ENTRY:setup.exe"}));
  const auto failing = [](int) -> std::expected<Markers, std::error_code> {
    return std::unexpected(std::error_code(EIO, std::system_category()));
  };
  EXPECT_EQ((*file_head(t.sub("zip"), failing))["markers"], Json::array({"UNREADABLE"}));
  auto missing = file_head(t.sub("none"), scan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().shown(), "io: No such file or directory");
}

}  // namespace
}  // namespace wxr::api
