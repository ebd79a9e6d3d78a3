// The "event.drop." methods on real engines inside a network namespace of their
// own: each method's errors in one table, and a file moved between two engines by
// offer, accept, chunks and finish, the front-end's carrying done by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/engine.h"
#include "api/tests/engine_fixture.h"
#include "base/hex.h"
#include "store/tests/temp_dir.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;

// Milliseconds, the unit of clock_ms. Both peers start here and time stands still until a test
// adds to one clock, so one side's timeouts can be tripped without the other's.
constexpr std::uint64_t kStart = 1'900'000'000'000;

// An engine with a clock the test moves.
struct DropPeer {
  // Declared before engine, so this struct's handle to the engine goes first and the directory is
  // removed after it.
  wxr::testing::TempDir dir;
  // The engine's clock callback holds its own copy of this pointer, so the counter lives as long
  // as the callback does; atomic because the engine may read it on another thread while the test
  // moves it.
  std::shared_ptr<std::atomic<std::uint64_t>> clock =
      std::make_shared<std::atomic<std::uint64_t>>(kStart);
  std::shared_ptr<Engine> engine;

  std::string start() {
    EngineOptions o;
    o.net.stun.servers.clear();
    o.clock_ms = [c = clock] { return c->load(); };
    auto e = Engine::create(dir.sub("p"), Bytes(32, 0x5a), R"({"ipHideDefault":"off"})", o);
    if (!e) return "engine: " + e.error().shown();
    engine = std::move(*e);
    return "";
  }
  // Folds both outcomes into one Json value: a refusal becomes a string starting with "error: ",
  // so f.eq can compare answers and errors alike.
  Json ask(const std::string& method, const Json& params = Json::object()) {
    auto r = engine->request(method, params.dump());
    return r ? Json::parse(*r) : Json("error: " + r.error().shown());
  }
};

// Fills the file from a linear congruential generator, so a seed gives the same bytes on each run.
// Unsigned arithmetic wraps at 2^32 and the top byte is kept: seed 1 steps to 1,103,527,590, whose
// top byte is 65. The stream is a temporary, closed before the return, so the file can be offered
// at once.
std::string write_file(const std::string& path, std::size_t n, std::uint8_t seed) {
  std::string bytes(n, '\0');
  std::uint32_t x = seed;
  for (char& c : bytes) c = static_cast<char>((x = x * 1'103'515'245u + 12'345u) >> 24);
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Links are 64 hex digits; the table below shows 32 digits refused. There are two because the
// receiver counts the offers of each link apart.
const std::string kLink(64, 'a');
const std::string kLink2(64, 'b');

// Offers the file at path from a to b and accepts it there; the drop id, or "" with
// why in f.
std::string offer_accept(DropPeer& a, DropPeer& b, const std::string& path, Fails& f,
                         const std::string& link = kLink) {
  // The offer travels from a to b and the accept record travels back from b to a; the sender gives
  // out no chunk until it has that record.
  const Json o = a.ask("event.drop.offer", {{"path", path}, {"fileName", "f.bin"}});
  const Json in = b.ask("event.drop.incoming", {{"offer", o["offer"]}, {"link", link}});
  f.eq(in["verdict"], Json("ask"), "verdict of " + path);
  const Json acc = b.ask("event.drop.accept", {{"id", o["id"]}});
  const Json code = a.ask("event.drop.accepted", {{"id", o["id"]}, {"accept", acc["accept"]}});
  f.eq(code, Json{{"code", acc["code"]}}, "one code on both sides");
  return o.value("id", "");
}

TEST(EventApiDrops, ErrorsOfEachMethod) {
  WXR_IN_NETNS([]() -> std::string {
    DropPeer a, b;
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    Fails f;
    const std::string file = a.dir.sub("x.bin"), empty = a.dir.sub("empty");
    write_file(file, 40'000, 1);
    write_file(empty, 0, 1);
    const std::string unknown(32, '0');

    struct Case {
      const char* method;
      Json params;
      Json want;
    };
    // All rows go to engine a; b just lends a path. They also fix which check answers first: "zz"
    // fails as hex before any lookup, and a relative dest is refused before the unknown id
    // matters. Cancel and decline of an unknown id succeed with an empty object.
    const Case cases[] = {
        {"event.drop.offer", Json::object(), "error: invalid argument: missing path"},
        {"event.drop.offer", {{"path", "x.bin"}, {"fileName", "x"}},
         "error: invalid argument: path: not absolute"},
        {"event.drop.offer", {{"path", a.dir.sub("none")}, {"fileName", "x"}},
         "error: io: No such file or directory"},
        {"event.drop.offer", {{"path", a.dir.path()}, {"fileName", "x"}},
         "error: io: not a regular file"},
        {"event.drop.offer", {{"path", file}}, "error: invalid argument: missing fileName"},
        {"event.drop.offer", {{"path", empty}, {"fileName", "x"}},
         "error: TOO_LARGE: file too large for a nearby drop"},
        {"event.drop.chunk", Json::object(), "error: invalid argument: missing id"},
        {"event.drop.chunk", {{"id", "zz"}}, "error: invalid argument: hex: zz"},
        {"event.drop.chunk", {{"id", unknown}}, "error: NO_DROP: unknown drop"},
        {"event.drop.accepted", {{"id", unknown}, {"accept", "0"}},
         "error: invalid argument: hex"},
        {"event.drop.accepted", {{"id", unknown}, {"accept", ""}},
         "error: BAD_ACCEPT: not our drop"},
        {"event.drop.cancel", {{"id", unknown}}, Json::object()},
        {"event.drop.incoming", {{"offer", ""}}, "error: invalid argument: missing link"},
        {"event.drop.incoming", {{"offer", ""}, {"link", unknown}},
         "error: invalid argument: hex: 00000000… (32 bytes)"},
        {"event.drop.incoming", {{"offer", "00"}, {"link", kLink}},
         Json{{"offer", nullptr}, {"verdict", "invalid"}}},
        {"event.drop.accept", {{"id", unknown}}, "error: EXPIRED: offer expired"},
        {"event.drop.decline", {{"id", unknown}}, Json::object()},
        {"event.drop.recv", {{"id", unknown}, {"dest", "rel"}, {"data", ""}},
         "error: invalid argument: path: not absolute"},
        {"event.drop.recv", {{"id", unknown}, {"dest", b.dir.sub("r")}, {"data", "00000000"}},
         "error: BAD_CHUNK: not an accepted drop or tampered"},
    };
    for (const Case& c : cases) f.eq(a.ask(c.method, c.params), c.want, c.method + c.params.dump());
    f.expect(!std::filesystem::exists(b.dir.sub("r")), "a refused chunk writes nothing");

    // Before and after acceptance.
    const Json o = a.ask("event.drop.offer", {{"path", file}, {"fileName", "x"}});
    f.eq(o["chunks"], Json(2), "40,000 bytes are two chunks");
    f.eq(a.ask("event.drop.chunk", {{"id", o["id"]}}),
         Json("error: NOT_ACCEPTED: the receiver has not accepted"), "chunk before accept");
    // 2^32 is one past the largest 32-bit value and would become the valid index 0 if cut to 32
    // bits. The drop is not accepted yet, so INVALID also shows that the range check comes before
    // the acceptance check.
    f.eq(a.ask("event.drop.chunk", {{"id", o["id"]}, {"i", 4'294'967'296}}),
         Json("error: INVALID: i"), "i 2^32");
    f.eq(b.ask("event.drop.incoming", {{"offer", o["offer"]}, {"link", kLink}})["offer"],
         Json{{"fileName", "x"},
              {"from", "Wexmor"},
              {"id", o["id"]},
              {"mime", "application/octet-stream"},
              {"size", 40'000}},
         "offer view with the defaults");
    const Json acc = b.ask("event.drop.accept", {{"id", o["id"]}});
    // Accepting uses up the pending offer, so a repeat gets the same error as an offer that ran
    // out.
    f.eq(b.ask("event.drop.accept", {{"id", o["id"]}}), Json("error: EXPIRED: offer expired"),
         "accepting twice");
    f.expect(a.ask("event.drop.accepted", {{"id", o["id"]}, {"accept", acc["accept"]}})
                 .contains("code"),
             "accepted");
    f.eq(a.ask("event.drop.accepted", {{"id", o["id"]}, {"accept", acc["accept"]}}),
         Json("error: BAD_ACCEPT: not our drop"), "a second accept record");
    f.eq(a.ask("event.drop.chunk", {{"id", o["id"]}, {"i", 2}}),
         Json("error: BAD_CHUNK: index out of range"), "index at the count");
    // A flipped byte in the sealed part: refused, nothing written.
    std::string frame = a.ask("event.drop.chunk", {{"id", o["id"]}, {"i", 1}})["data"];
    // The data is hex text, so this changes half of byte 10. The new digit is still valid hex,
    // which makes the refusal come from the tamper check and not from the decoder.
    frame[20] = frame[20] == '0' ? '1' : '0';
    f.eq(b.ask("event.drop.recv", {{"id", o["id"]}, {"dest", b.dir.sub("r")}, {"data", frame}}),
         Json("error: BAD_CHUNK: not an accepted drop or tampered"), "flipped byte");
    f.expect(!std::filesystem::exists(b.dir.sub("r")), "a tampered chunk writes nothing");
    // The file shrank after the offer: nothing is sent for the short chunk.
    std::filesystem::resize_file(file, 35'000);
    // Chunk 1 needs the 7,232 bytes from offset 32,768, but a file of 35,000 bytes has just 2,232
    // left there.
    f.eq(a.ask("event.drop.chunk", {{"id", o["id"]}, {"i", 1}}), Json("error: io: short read"),
         "shrunk file");
    f.eq(a.ask("event.drop.cancel", {{"id", o["id"]}}), Json::object(), "cancel");
    f.eq(a.ask("event.drop.chunk", {{"id", o["id"]}}), Json("error: NO_DROP: unknown drop"),
         "chunk after cancel");

    // Receiving switched off stays off until switched on again.
    const Json o2 = a.ask("event.drop.offer", {{"path", file}, {"fileName", "x"}});
    f.eq(b.ask("event.drop.incoming", {{"offer", o2["offer"]}, {"link", kLink2}, {"enabled", false}}),
         Json{{"offer", nullptr}, {"verdict", "busy"}}, "enabled false");
    f.eq(b.ask("event.drop.incoming", {{"offer", o2["offer"]}, {"link", kLink2}})["verdict"],
         Json("busy"), "enabled false is sticky");
    f.eq(b.ask("event.drop.incoming", {{"offer", o2["offer"]}, {"link", kLink2}, {"enabled", true}})
             ["verdict"],
         Json("ask"), "switched on again; offers refused while off are not counted");
    // The "ask" just above was this link's first counted offer, so these are the second, third and
    // fourth: three pass and the fourth is spam. The receiver's clock has not moved, so all four
    // fall within the same 60 s.
    for (const char* want : {"ask", "ask", "spam"}) {
      const Json more = a.ask("event.drop.offer", {{"path", file}, {"fileName", "x"}});
      f.eq(b.ask("event.drop.incoming", {{"offer", more["offer"]}, {"link", kLink2}})["verdict"],
           Json(want), std::string("the link's offers within 60 s: ") + want);
    }
    // An offer accepted 61 s after it came is expired, and stays so.
    const Json o3 = a.ask("event.drop.offer", {{"path", file}, {"fileName", "x"}});
    f.eq(b.ask("event.drop.incoming", {{"offer", o3["offer"]}, {"link", kLink}})["verdict"],
         Json("ask"), "another link");
    // The sender's clock stays put, so the expiry seen here is judged by the receiver's time
    // alone.
    b.clock->fetch_add(61'000);
    for (int n = 0; n < 2; ++n) {
      f.eq(b.ask("event.drop.accept", {{"id", o3["id"]}}), Json("error: EXPIRED: offer expired"),
           "accept at 61 s");
    }
    return f.out;
  });
}

TEST(EventApiDrops, FileMovesBetweenTwoEngines) {
  WXR_IN_NETNS([]() -> std::string {
    DropPeer a, b;
    if (auto e = a.start(); !e.empty()) return e;
    if (auto e = b.start(); !e.empty()) return e;
    Fails f;
    const std::string src = a.dir.sub("src.bin"), dest = b.dir.sub("dest.bin");
    // Declared outside the loop because the sweep check at the end needs the id of the last drop.
    std::string id;
    // One full chunk, one byte more, and a few hundred KiB ending mid-chunk.
    for (const std::size_t size : {32'768u, 32'769u, 300u * 1024 + 123}) {
      const std::string what = std::to_string(size) + " bytes: ";
      const std::string bytes = write_file(src, size, 7);
      // An older, longer file of that name is cut to the drop's size.
      write_file(dest, 400 * 1024, 9);
      // Each round offers on kLink, three in all with the receiver's clock still, which is as many
      // as it lets through in 60 s. A fourth size on the same link would get "spam" instead of
      // "ask".
      id = offer_accept(a, b, src, f);
      // Chunks in reverse order, the last index first.
      const std::uint32_t count = (size + 32'767) / 32'768;
      // The comparison uses i before the decrement, so the unsigned index runs from count - 1 down
      // to 0 without wrapping. In this order the receiver has to place chunks by their index, and
      // done comes with index 0, the last one outstanding.
      for (std::uint32_t i = count; i-- > 0;) {
        const Json c = a.ask("event.drop.chunk", {{"id", id}, {"i", i}});
        f.eq(c["last"], Json(i + 1 == count), what + "last of " + std::to_string(i));
        const Json r =
            b.ask("event.drop.recv", {{"id", id}, {"dest", dest}, {"data", c["data"]}});
        const std::size_t len = i + 1 == count ? size - i * 32'768 : 32'768;
        f.eq(r, Json{{"bytes", len}, {"done", i == 0}, {"i", i}}, what + "recv " + std::to_string(i));
      }
      // Equality covers the length too, so a tail left over from the older 409,600-byte file would
      // fail here.
      f.expect(read_file(dest) == bytes, what + "the bytes arrived equal");
      // A finished drop is forgotten by the receiver.
      const Json again = a.ask("event.drop.chunk", {{"id", id}, {"i", 0}});
      // The sender still serves chunk 0 of the finished drop; it is the receiver that refuses it.
      f.eq(b.ask("event.drop.recv", {{"id", id}, {"dest", dest}, {"data", again["data"]}}),
           Json("error: BAD_CHUNK: not an accepted drop or tampered"), what + "chunk after done");
    }

    // A declined offer leaves nothing to accept and nothing on disk.
    const Json o = a.ask("event.drop.offer", {{"path", src}, {"fileName", "g"}, {"name", "Ann"}});
    const Json in = b.ask("event.drop.incoming", {{"offer", o["offer"]}, {"link", kLink2}});
    f.eq(in["offer"]["from"], Json("Ann"), "sender name");
    f.eq(b.ask("event.drop.decline", {{"id", o["id"]}}), Json::object(), "decline");
    f.eq(b.ask("event.drop.accept", {{"id", o["id"]}}), Json("error: EXPIRED: offer expired"),
         "accept after decline");
    // Nothing carries the decline back to the sender, so its drop stays open and unaccepted.
    f.eq(a.ask("event.drop.chunk", {{"id", o["id"]}}),
         Json("error: NOT_ACCEPTED: the receiver has not accepted"), "sender still waits");
    f.expect(!std::filesystem::exists(b.dir.sub("g")), "nothing written");

    // The 30-minute sweep runs at the next offer only.
    a.clock->fetch_add(1'800'000);
    // 1,800,000 ms is 30 minutes. Index 0 is the first of ten chunks, so last is false.
    f.eq(a.ask("event.drop.chunk", {{"id", id}, {"i", 0}})["last"], Json(false),
         "kept until the next offer");
    (void)a.ask("event.drop.offer", {{"path", src}, {"fileName", "h"}});
    f.eq(a.ask("event.drop.chunk", {{"id", id}}), Json("error: NO_DROP: unknown drop"),
         "swept by the next offer");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
