#include "messaging/search.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/wire.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace wxr::search {
namespace {

using Strings = std::vector<std::string>;

TEST(Tokens, Table) {
  const std::string a45(45, 'a');
  struct Case {
    const char* name;
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {"accents fold, case lowers", "Caf\xC3\xA9, CAFE!", {"cafe", "cafe"}},
      {"sharp s stays", "Stra\xC3\x9F" "e", {"stra\xC3\x9F" "e"}},
      {"digits", "3 apples", {"3", "apples"}},
      {"long word cut at 40", a45 + " next", {std::string(40, 'a'), "next"}},
      {"upper accents fold", "\xC3\x80\xC3\x87\xC3\x91\xC3\x98\xC3\x9D\xC3\x9C",
       {"acnoyu"}},
      {"ae, eth, thorn stay", "\xC3\x86\xC3\xB0\xC3\xBE", {"\xC3\xA6\xC3\xB0\xC3\xBE"}},
      {"greek lowercases", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",  // ΣΟΦΙΑ
       {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"}},
      {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",
       {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBC\xD0\xB8\xD1\x80"}},
      {"CJK letters join", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE4\xB8\x96", // 你好。世
       {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xB8\x96"}},
      {"dotted capital I", "\xC4\xB0stanbul", {"istanbul"}},
      {"other numbers", "x\xC2\xB2", {"x\xC2\xB2"}},  // superscript two is a number
      {"emoji separates", "hi\xF0\x9F\x98\x80there", {"hi", "there"}},
      {"invalid UTF-8 separates", "ab\xFF" "cd\xC0\xAF" "ef\xE2\x82", {"ab", "cd", "ef"}},
      {"surrogate separates", "ab\xED\xA0\x80" "cd", {"ab", "cd"}},
      {"separators only", " ,.-_!?", {}},
      {"empty", "", {}},
      {"underscore separates", "snake_case", {"snake", "case"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.name;

  // 40 characters, not bytes: 45 two-byte letters give 40 of them.
  std::string e45;
  for (int i = 0; i < 45; ++i) e45 += "\xC3\xA9";
  EXPECT_EQ(tokens(e45), Strings{std::string(40, 'e')});
  std::string z45;
  for (int i = 0; i < 45; ++i) z45 += "\xD0\x96";  // Ж
  std::string z40;
  for (int i = 0; i < 40; ++i) z40 += "\xD0\xB6";
  EXPECT_EQ(tokens(z45), Strings{z40});
}

Id16 id(std::uint8_t n) {
  Id16 x{};
  x[15] = n;
  return x;
}

Doc doc(std::uint8_t msg, std::uint64_t time, std::uint8_t conv = 1) {
  return Doc{id(conv), id(msg), time};
}

std::vector<std::uint8_t> msgs(const std::vector<Doc>& docs) {
  std::vector<std::uint8_t> out;
  for (const Doc& d : docs) out.push_back(d.message[15]);
  return out;
}

using Msgs = std::vector<std::uint8_t>;

TEST(Index, QueryAndOrdering) {
  Index ix;
  ix.put(doc(1, 100), "hello world");
  ix.put(doc(2, 300), "help wanted");
  ix.put(doc(3, 200), "Hello, World! Wonderful");
  ix.put(doc(4, 200, 2), "hel world");
  ix.put(doc(5, 50, 2), "3 apples");
  struct Case {
    const char* name;
    std::string q;
    std::optional<Id16> conv;
    std::size_t limit;
    Msgs want;
  };
  const Case cases[] = {
      {"prefix of last word", "hel", {}, 10, {2, 3, 4, 1}},
      {"exact then prefix", "hel wor", {}, 10, {4}},
      {"exact words", "hello world", {}, 10, {3, 1}},
      {"prefix in another order", "world hel", {}, 10, {3, 4, 1}},
      {"case and punctuation ignored", "HELLO, wo", {}, 10, {3, 1}},
      {"equal times keep indexing order", "world", {}, 10, {3, 4, 1}},
      {"conversation filter", "world", id(2), 10, {4}},
      {"limit", "hel", {}, 2, {2, 3}},
      {"limit 0", "hel", {}, 0, {}},
      {"no tokens", " ?! ", {}, 10, {}},
      {"unknown exact word", "nothing hel", {}, 10, {}},
      {"unknown prefix", "zz", {}, 10, {}},
      {"digit", "3", {}, 10, {5}},
      {"repeated words", "hello hello hello wo", {}, 10, {3, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(msgs(ix.query(c.q, c.conv, c.limit)), c.want) << c.name;
  EXPECT_EQ(ix.query("hello", {}, 10).front(), doc(3, 200));
}

TEST(Index, ReputAndRemove) {
  Index ix;
  ix.put(doc(1, 10), "old words");
  ix.put(doc(2, 20), "old news");
  ix.put(doc(1, 30), "fresh text");
  EXPECT_EQ(msgs(ix.query("words", {}, 10)), Msgs{});
  EXPECT_EQ(msgs(ix.query("old", {}, 10)), Msgs{2});
  EXPECT_EQ(msgs(ix.query("fresh", {}, 10)), Msgs{1});
  EXPECT_EQ(ix.query("fresh", {}, 10).front().time, 30u);

  ix.remove(id(2));
  ix.remove(id(99));  // absent: nothing happens
  EXPECT_EQ(msgs(ix.query("old", {}, 10)), Msgs{});
  EXPECT_EQ(msgs(ix.query("ne", {}, 10)), Msgs{});
  EXPECT_EQ(ix.size(), 1u);
  EXPECT_EQ(ix.postings("old"), (std::vector<std::uint32_t>{0, 1}));  // dead postings remain
  ix.put(doc(7, 40), "old again");
  EXPECT_EQ(msgs(ix.query("old", {}, 10)), Msgs{7});
}

// Re-indexing the same messages over and over must not grow the index without
// bound: dead slots are compacted away once they outnumber the live ones, and
// results (including the order of equal times) are the same as before.
TEST(Index, CompactionKeepsResults) {
  Index ix;
  for (std::uint8_t m = 0; m < 50; ++m) ix.put(doc(m, 7), "same time " + std::to_string(m % 5));
  const auto before = ix.query("same", {}, 100);
  for (int round = 0; round < 100; ++round) {
    for (std::uint8_t m = 0; m < 50; ++m) ix.put(doc(m, 7), "same time " + std::to_string(m % 5));
  }
  EXPECT_LE(ix.slots(), 2 * 1024u + 50);
  EXPECT_EQ(ix.size(), 50u);
  EXPECT_EQ(ix.query("same", {}, 100), before);
  EXPECT_EQ(msgs(ix.query("time 3", {}, 100)), (Msgs{3, 8, 13, 18, 23, 28, 33, 38, 43, 48}));
  EXPECT_LT(ix.postings("same").size(), 2 * 1024u + 50);
}

TEST(Index, NonAsciiQueries) {
  Index ix;
  ix.put(doc(1, 1), "Crème brûlée à Paris");
  ix.put(doc(2, 2), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80");
  ix.put(doc(3, 3), "\xE4\xBD\xA0\xE5\xA5\xBD \xE4\xB8\x96\xE7\x95\x8C");
  ix.put(doc(4, 4), "Stra\xC3\x9F" "e");
  EXPECT_EQ(msgs(ix.query("creme BRULEE", {}, 10)), Msgs{1});
  EXPECT_EQ(msgs(ix.query("CRÈME brû", {}, 10)), Msgs{1});
  EXPECT_EQ(msgs(ix.query("\xD0\x9F\xD0\xA0\xD0\x98", {}, 10)), Msgs{2});  // ПРИ
  EXPECT_EQ(msgs(ix.query("\xE4\xB8\x96", {}, 10)), Msgs{3});
  EXPECT_EQ(msgs(ix.query("strasse", {}, 10)), Msgs{});  // ß is not expanded
  EXPECT_EQ(msgs(ix.query("stra\xC3\x9F", {}, 10)), Msgs{4});
}

// The index itself is never stored; it is rebuilt from the messages kept in the
// store. Stand-in for the conversation logs: "msg/<hex id>" → conversation id,
// time, text.
Bytes message_record(const Doc& d, std::string_view text) {
  wire::Writer w;
  w.put(d.conversation).put_u64(d.time).vbytes(as_bytes(text));
  return std::move(w).finish();
}

Index rebuild(const Store& s) {
  Index ix;
  for (const std::string& key : s.keys("msg/")) {
    auto value = s.get(key);
    if (!value) continue;
    wire::Reader r(*value);
    Doc d;
    auto conv = r.array<16>();
    auto time = r.u64();
    auto text = r.vbytes(1 << 20);
    if (!conv || !time || !text) continue;
    d.conversation = *conv;
    d.time = *time;
    for (std::size_t i = 0; i < 16; ++i) {
      d.message[i] = static_cast<std::uint8_t>(std::stoi(key.substr(4 + 2 * i, 2), nullptr, 16));
    }
    ix.put(d, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  }
  return ix;
}

TEST(Index, RebuiltAfterReopenGivesSameResults) {
  testing::TempDir dir;
  const Secret<32> key(ByteArray<32>{4, 2});
  const std::string path = dir.sub("store");
  const Strings queries = {"hel", "hello wor", "caf", "\xD0\xBC\xD0\xB8", "3", "zzz"};
  std::vector<std::vector<Doc>> before;
  {
    auto s = FileStore::open_with_counter(path, key, FileStore::counter_path_for(path));
    ASSERT_TRUE(s);
    const std::pair<Doc, std::string> msgs[] = {
        {doc(1, 100), "hello world"},      {doc(2, 100), "Café help"},
        {doc(3, 50, 2), "hello worlds 3"}, {doc(4, 70), "\xD0\x9C\xD0\xB8\xD1\x80"},
        {doc(5, 70, 2), "gone soon"},
    };
    for (const auto& [d, text] : msgs) {
      ASSERT_TRUE((*s)->put("msg/" + hex_lower(d.message), message_record(d, text)));
    }
    ASSERT_TRUE((*s)->del("msg/" + hex_lower(id(5))));
    ASSERT_TRUE((*s)->sync());
    const Index ix = rebuild(**s);
    for (const auto& q : queries) before.push_back(ix.query(q, {}, 10));
  }
  auto s = FileStore::open_with_counter(path, key, FileStore::counter_path_for(path));
  ASSERT_TRUE(s);
  const Index ix = rebuild(**s);
  EXPECT_EQ(ix.size(), 4u);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(ix.query(queries[i], {}, 10), before[i]) << queries[i];
  }
  EXPECT_EQ(msgs(ix.query("hel", {}, 10)), (Msgs{1, 2, 3}));
}

}  // namespace
}  // namespace wxr::search
