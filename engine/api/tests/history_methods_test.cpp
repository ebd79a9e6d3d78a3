// History transfer between two devices of one account: two in-process engines in a
// namespace of their own, the second made a linked device of the first's account
// in their stores (as an approved link leaves them), the container handed over as
// a file on the same machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/tests/content_fixture.h"
#include "api/tests/engine_fixture.h"
#include "client/store_keys.h"
#include "keys/account.h"
#include "keys/crypto.h"
#include "transport/tests/netns.h"

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
namespace k = client::keys;

constexpr const char* kConfig = R"({"ipHideDefault":"off"})";

ByteArray<32> id_of(Engine& e) {
  return e.call([](Client& c, std::uint64_t) { return c.id(); });
}

// Stores the account list; without the root on the linked device. Both engines
// must be restarted to take it.
void store_list(Engine& e, const account::DeviceList& list, bool holds_root) {
  e.call([&](Client& c, std::uint64_t) {
    (void)c.store().put(k::kAccountList, list.encode());
    if (!holds_root) {
      (void)c.store().del(k::kRoot);
      (void)c.store().del(k::kRootAuto);
    }
    (void)c.store().sync();
  });
}

TEST(HistoryMethods, OfferAndImportBetweenOwnDevices) {
  WXR_IN_NETNS([]() -> std::string {
    TempDir t;
    auto a = start(t.sub("a"), kConfig);
    auto d = start(t.sub("d"), kConfig);
    if (!a || !d) return "engines do not start";
    const ByteArray<32> ida = id_of(**a);
    const ByteArray<32> idd = id_of(**d);
    const ByteArray<32> revoked = id32(0x66);
    const auto seed = (*a)->call([](Client& c, std::uint64_t) { return c.root_seed(); });
    if (!seed) return "A holds no root";
    const auto list = account::DeviceList::make_signed(crypto::Identity::from_seed(*seed), 9,
                                                       {ida, idd, revoked}, {revoked});
    store_list(**a, list, true);
    store_list(**d, list, false);
    a->reset();
    d->reset();
    a = start(t.sub("a"), kConfig);
    d = start(t.sub("d"), kConfig);
    if (!a || !d) return "engines do not restart";
    Engine& ea = **a;
    Engine& ed = **d;
    Fails f;

    const std::uint64_t now = ea.now_ms();
    const ConvId conv = id16(0xC1);
    Entry old = entry(1, ida, 1, {{"t", "text"}, {"text", "ancient alpha"}});
    old.time_ms = 1000;
    Entry recent = entry(2, id32(0x77), 2, {{"t", "text"}, {"text", "recent alpha"}});
    recent.time_ms = now - 1000;
    Entry newest = entry(3, ida, 3, {{"t", "text"}, {"text", "newest beta"}});
    newest.time_ms = now;
    put_entries(ea, conv, {old, recent, newest}, {ida, id32(0x77)}, true);

    const Json offer = ask(ea, "history.offer", {{"path", t.sub("h0")}, {"sinceMs", 0}});
    if (!offer.contains("key")) return "history.offer: " + offer.dump();
    f.eq(offer["messages"], Json(3), "sinceMs 0 exports everything");
    f.eq(offer["size"], Json(std::filesystem::file_size(t.sub("h0"))), "size");
    f.expect(offer["manifest"].is_string() && !offer["manifest"].get<std::string>().empty(),
             "a manifest");
    f.eq(offer["key"].get<std::string>().size(), 64u, "a 64-digit key");
    for (const Json since : {Json(-5), Json(1.5), Json("0")}) {
      f.eq(ask(ea, "history.offer", {{"path", t.sub("h1")}, {"sinceMs", since}})["messages"],
           Json(2), "the 180-day default for " + since.dump());
    }
    const Json other = ask(ea, "history.offer", {{"path", t.sub("h2")}});
    f.expect(other["key"] != offer["key"], "every offer has its own key");
    f.eq(ask(ea, "history.offer", {{"path", t.sub("no/such/dir")}}),
         Json("io: No such file or directory"), "an unwritable path");

    f.eq(ask(ed, "search", {{"q", "alpha"}}), Json::array(), "nothing before the import");
    const auto import = [&](const ByteArray<32>& from, const Json& key, const std::string& path) {
      return ask(ed, "history.import", {{"from", hex_lower(from)}, {"key", key}, {"path", path}});
    };
    const Json refused = "NOT_OWN_DEVICE: history only from your own linked devices";
    f.eq(import(ida, other["key"], t.sub("h0")), refused, "another offer's key");
    f.eq(import(id32(0x99), offer["key"], t.sub("h0")), refused, "a stranger");
    f.eq(import(idd, offer["key"], t.sub("h0")), refused, "this device itself");
    f.eq(import(revoked, offer["key"], t.sub("h0")), refused, "a revoked device");
    f.eq(import(ida, offer["key"], t.sub("h0")), Json({{"chats", 1}, {"messages", 3}}), "imported");
    f.eq(ask(ed, "search", {{"q", "alpha"}}).size(), 2u, "found on D after the import");
    f.eq(import(ida, offer["key"], t.sub("h0")), Json({{"chats", 0}, {"messages", 0}}),
         "a second import adds nothing");

    write_text(t.sub("junk"), std::string(200, 'x'));
    f.eq(import(ida, offer["key"], t.sub("junk")), Json("BAD_BACKUP: not a Wexmor backup"),
         "not a container");
    const std::string whole = read_text(t.sub("h0"));
    write_text(t.sub("cut"), whole.substr(0, whole.size() / 2));
    f.eq(import(ida, offer["key"], t.sub("cut")),
         Json("TRUNCATED: the backup file is incomplete or was changed"), "a cut container");
    f.eq(import(ida, offer["key"], t.sub("none")), Json("io: No such file or directory"),
         "no file");
    f.eq(ask(ed, "history.import", {{"from", "xyz"}, {"key", offer["key"]}, {"path", "p"}}),
         Json("invalid argument: hex: xyz"), "a bad sender");
    f.eq(ask(ed, "history.import", {{"from", hex_lower(ida)}, {"key", offer["key"]}}),
         Json("invalid argument: missing path"), "no path");
    f.expect(ask(ed, "history.request")["asked"].is_number(), "history.request answers asked");
    return f.out;
  });
}

}  // namespace
}  // namespace wxr::api
