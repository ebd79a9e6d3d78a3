#include "mesh/drop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "mesh/event.h"

namespace wxr::mesh {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;
const ByteArray<32> kLinkA{0xa1}, kLinkB{0xb2};

DropOffer offer_with(std::uint8_t id, std::uint64_t size = 100) {
  DropOffer o;
  o.from = "Ann";
  o.file_name = "notes.txt";
  o.mime = "text/plain";
  o.id = Id16{id};
  ByteArray<32> secret;
  secret.fill(static_cast<std::uint8_t>(id + 1));
  o.sender_key = crypto::DhSecret(Secret<32>(secret)).public_key();
  o.size = size;
  o.created_ms = kT0;
  return o;
}

Bytes file_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  return b;
}

ByteView piece(const Bytes& file, std::uint32_t index) {
  const std::size_t at = std::size_t{index} * kDropChunk;
  return ByteView(file).subspan(at, std::min(kDropChunk, file.size() - at));
}

// A sender and a receiver that have agreed a drop of `size` bytes.
struct Agreed {
  DropSender sender;
  DropReceiver receiver;
  std::string code;

  static Agreed make(std::uint64_t size) {
    auto s = DropSender::create("Ann", "f.bin", size, "application/octet-stream", kT0);
    DropReceiver r;
    EXPECT_EQ(r.on_offer(s->offer().encode(), kLinkA, kT0), Verdict::Ask);
    auto acc = r.accept(s->offer().id, kT0 + 10);
    auto code = s->on_accept(acc->record);
    EXPECT_EQ(code, acc->code);
    return {std::move(*s), std::move(r), acc->code};
  }
  const Id16& id() const { return sender.offer().id; }
};

TEST(MeshDrop, WholeTransferOfAFileWithAPartialLastChunk) {
  const Bytes file = file_of(2 * kDropChunk + 1234);
  auto sender = DropSender::create("Ann \x01", "report.pdf", file.size(), "application/pdf", kT0);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->offer().from, "Ann ");
  EXPECT_EQ(sender->offer().chunk_count(), 3u);
  EXPECT_FALSE(sender->accepted());

  DropReceiver receiver;
  const Bytes offer = sender->offer().encode();
  ASSERT_EQ(receiver.on_offer(offer, kLinkA, kT0 + 5), Verdict::Ask);
  ASSERT_TRUE(receiver.pending_offer(sender->offer().id));
  EXPECT_EQ(*receiver.pending_offer(sender->offer().id), sender->offer());

  const auto accepted = receiver.accept(sender->offer().id, kT0 + 1000);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->record.size(), 52u);
  EXPECT_EQ(accepted->code.size(), 4u);
  EXPECT_EQ(receiver.pending(), 0u);
  EXPECT_EQ(sender->on_accept(accepted->record), accepted->code);
  EXPECT_TRUE(sender->accepted());

  Bytes got(file.size(), 0);
  for (std::uint32_t i : {2u, 0u, 1u}) {
    const auto rec = sender->chunk(i, piece(file, i));
    ASSERT_TRUE(rec);
    const auto c = receiver.on_chunk(sender->offer().id, *rec);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index, i);
    std::copy(c->plaintext.begin(), c->plaintext.end(), got.begin() + i * kDropChunk);
    if (i != 1) {
      const auto p = receiver.finish(sender->offer().id);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->size, file.size());
      EXPECT_FALSE(p->complete);
    }
  }
  EXPECT_EQ(got, file);
  const auto done = receiver.finish(sender->offer().id);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->size, file.size());
  EXPECT_FALSE(receiver.finish(sender->offer().id));
  EXPECT_FALSE(receiver.on_chunk(sender->offer().id, *sender->chunk(0, piece(file, 0))));
}

TEST(MeshDrop, SizesAndChunkCounts) {
  struct Case {
    std::uint64_t size;
    std::uint32_t chunks;  // 0: refused
  };
  for (const Case c : {Case{0, 0},
                       {1, 1},
                       {32'768, 1},
                       {32'769, 2},
                       {2'147'483'648, 65'536},
                       {2'147'483'649, 0},
                       {~0ULL, 0}}) {
    SCOPED_TRACE(c.size);
    const auto s = DropSender::create("a", "b", c.size, "c", kT0);
    ASSERT_EQ(s.has_value(), c.chunks != 0);
    if (!s) continue;
    EXPECT_EQ(s->offer().chunk_count(), c.chunks);
    EXPECT_EQ(DropOffer::decode(s->offer().encode()), s->offer());
  }
}

TEST(MeshDrop, OfferDecodeRefusesBadRecords) {
  const Bytes good = offer_with(1).encode();
  ASSERT_EQ(good.size(), 71u + 3 + 9 + 10);
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"67 bytes", Bytes(good.begin(), good.begin() + 67)},
      {"fixed part only", Bytes(good.begin(), good.begin() + 68)},
      {"magic", with([](Bytes& b) { b[3] = '2'; })},
      {"size 0", with([](Bytes& b) { std::fill(b.begin() + 52, b.begin() + 60, 0); })},
      {"size 2^31+1", with([](Bytes& b) {
         std::fill(b.begin() + 52, b.begin() + 60, 0);
         b[56] = 0x80;
         b[59] = 0x01;
       })},
      {"file name not UTF-8", with([](Bytes& b) { b[69 + 3 + 1] = 0xff; })},
      {"from runs past the end", with([](Bytes& b) { b[68] = 250; })},
      {"mime cut short", Bytes(good.begin(), good.end() - 1)},
  };
  DropReceiver r;
  for (const auto& [what, rec] : bad) {
    EXPECT_FALSE(DropOffer::decode(rec)) << what;
    EXPECT_EQ(r.on_offer(rec, kLinkA, kT0), Verdict::Invalid) << what;
  }
  // Bytes after the mime type are ignored; texts are cleaned on the way in.
  Bytes longer = good;
  longer.push_back(0x42);
  EXPECT_EQ(DropOffer::decode(longer), offer_with(1));
}

TEST(MeshDrop, OfferTextsAreCutOnCharacterBoundaries) {
  struct Case {
    std::string ch;
    std::size_t count, want_chars;
  };
  for (const Case& c :
       {Case{"\xe2\x82\xac", 100, 85}, {"\xf0\x9f\x98\x80", 70, 63}, {"a", 120, 120}}) {
    DropOffer o = offer_with(2);
    o.file_name.clear();
    for (std::size_t i = 0; i < c.count; ++i) o.file_name += c.ch;
    const auto back = DropOffer::decode(o.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file_name.size(), c.want_chars * c.ch.size());
    EXPECT_TRUE(utf8::valid(as_bytes(back->file_name)));
  }
  // A received text longer than its limit is cut by characters.
  DropOffer o = offer_with(3);
  o.from = std::string(41, 'f');
  o.mime = std::string(100, 'm');
  const auto back = DropOffer::decode(o.encode());
  EXPECT_EQ(back->from, std::string(40, 'f'));
  EXPECT_EQ(back->mime, std::string(60, 'm'));
}

TEST(MeshDrop, DisabledReceiverIsBusyEvenForJunk) {
  DropReceiver r;
  r.enabled = false;
  EXPECT_EQ(r.on_offer(Bytes{1, 2, 3}, kLinkA, kT0), Verdict::Busy);
  EXPECT_EQ(r.on_offer(offer_with(1).encode(), kLinkA, kT0), Verdict::Busy);
  r.enabled = true;
  // Nothing was counted while disabled.
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.on_offer(offer_with(i).encode(), kLinkA, kT0), Verdict::Ask);
  }
}

TEST(MeshDrop, ALinkMayOfferThreeTimesAMinute) {
  DropReceiver r;
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.on_offer(offer_with(i).encode(), kLinkA, kT0 + i), Verdict::Ask);
  }
  EXPECT_EQ(r.on_offer(offer_with(3).encode(), kLinkA, kT0 + 10), Verdict::Spam);
  EXPECT_EQ(r.on_offer(offer_with(4).encode(), kLinkB, kT0 + 10), Verdict::Ask);
  EXPECT_EQ(r.on_offer(offer_with(5).encode(), kLinkA, kT0 + 59'999), Verdict::Spam);
  // The first of the three is 60,000 ms old; the refused offers never counted.
  EXPECT_EQ(r.on_offer(offer_with(6).encode(), kLinkA, kT0 + 60'000), Verdict::Ask);
  EXPECT_EQ(r.on_offer(offer_with(7).encode(), kLinkA, kT0 + 60'000), Verdict::Spam);
  EXPECT_EQ(r.on_offer(offer_with(8).encode(), kLinkA, kT0 + 60'001), Verdict::Ask);
}

TEST(MeshDrop, FivePendingMakeTheSixthBusyWhichStillCounts) {
  DropReceiver r;
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(r.on_offer(offer_with(i).encode(), kLinkA, kT0), Verdict::Ask);
  }
  for (std::uint8_t i = 3; i < 5; ++i) {
    ASSERT_EQ(r.on_offer(offer_with(i).encode(), kLinkB, kT0), Verdict::Ask);
  }
  EXPECT_EQ(r.pending(), 5u);
  EXPECT_EQ(r.on_offer(offer_with(5).encode(), kLinkB, kT0 + 1), Verdict::Busy);
  EXPECT_EQ(r.pending(), 5u);
  r.decline(Id16{0});
  r.decline(Id16{99});  // not pending: nothing changes
  EXPECT_EQ(r.pending(), 4u);
  // B's Busy offer took its third place in the minute.
  EXPECT_EQ(r.on_offer(offer_with(6).encode(), kLinkB, kT0 + 2), Verdict::Spam);
}

TEST(MeshDrop, SameIdReplacesThePendingOffer) {
  DropReceiver r;
  EXPECT_EQ(r.on_offer(offer_with(1).encode(), kLinkA, kT0), Verdict::Ask);
  DropOffer again = offer_with(1);
  again.file_name = "second.txt";
  EXPECT_EQ(r.on_offer(again.encode(), kLinkB, kT0 + 30'000), Verdict::Ask);
  EXPECT_EQ(r.pending(), 1u);
  EXPECT_EQ(r.pending_offer(Id16{1})->file_name, "second.txt");
  // Pending from the later arrival: still acceptable 70,000 ms after the first.
  EXPECT_TRUE(r.accept(Id16{1}, kT0 + 70'000));
}

TEST(MeshDrop, AcceptWithinAMinuteOfArrival) {
  DropReceiver r;
  ASSERT_EQ(r.on_offer(offer_with(1).encode(), kLinkA, kT0), Verdict::Ask);
  ASSERT_EQ(r.on_offer(offer_with(2).encode(), kLinkA, kT0), Verdict::Ask);
  EXPECT_TRUE(r.accept(Id16{2}, kT0 + 59'999));
  EXPECT_FALSE(r.accept(Id16{1}, kT0 + 60'000));
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_FALSE(r.accept(Id16{1}, kT0 + 60'000));
  EXPECT_FALSE(r.accept(Id16{7}, kT0));
  EXPECT_FALSE(r.active(Id16{1}));
  EXPECT_TRUE(r.active(Id16{2}));
}

TEST(MeshDrop, LowOrderKeysAreRefusedOnBothSides) {
  DropReceiver r;
  DropOffer zero = offer_with(1);
  zero.sender_key = {};
  ASSERT_EQ(r.on_offer(zero.encode(), kLinkA, kT0), Verdict::Ask);
  EXPECT_FALSE(r.accept(Id16{1}, kT0));
  EXPECT_EQ(r.pending(), 0u);

  auto s = DropSender::create("a", "b", 10, "c", kT0);
  Bytes low = {'W', 'X', 'A', '1'};
  low.insert(low.end(), s->offer().id.begin(), s->offer().id.end());
  low.resize(52, 0);
  EXPECT_FALSE(s->on_accept(low));
  EXPECT_FALSE(s->accepted());
  // The refusal changed nothing: a real accept still works.
  ASSERT_EQ(r.on_offer(s->offer().encode(), kLinkA, kT0), Verdict::Ask);
  const auto acc = r.accept(s->offer().id, kT0);
  EXPECT_EQ(s->on_accept(acc->record), acc->code);
}

TEST(MeshDrop, SenderTakesOneAcceptForItsOwnDrop) {
  auto s = DropSender::create("a", "b", 10, "c", kT0);
  DropReceiver r;
  ASSERT_EQ(r.on_offer(s->offer().encode(), kLinkA, kT0), Verdict::Ask);
  const Bytes rec = r.accept(s->offer().id, kT0)->record;
  Bytes other_id = rec;
  other_id[4] ^= 1;
  Bytes other_magic = rec;
  other_magic[3] = '2';
  EXPECT_FALSE(s->on_accept(other_id));
  EXPECT_FALSE(s->on_accept(other_magic));
  EXPECT_FALSE(s->on_accept(ByteView(rec).first(51)));
  EXPECT_FALSE(s->on_accept(ByteView(rec).first(19)));
  EXPECT_FALSE(s->accepted());
  Bytes longer = rec;
  longer.push_back(7);
  EXPECT_TRUE(s->on_accept(longer));
  EXPECT_FALSE(s->on_accept(rec));
}

TEST(MeshDrop, SenderChunkRules) {
  auto s = DropSender::create("a", "b", 2 * kDropChunk, "c", kT0);
  EXPECT_FALSE(s->chunk(0, Bytes(10)));
  Agreed a = Agreed::make(2 * kDropChunk);
  EXPECT_FALSE(a.sender.chunk(0, Bytes(kDropChunk + 1)));
  EXPECT_FALSE(a.sender.chunk(2, Bytes(10)));
  EXPECT_EQ(a.sender.chunk(1, Bytes(kDropChunk))->size(), 4 + kDropChunk + 16);
  EXPECT_EQ(a.sender.chunk(0, {})->size(), 20u);
}

TEST(MeshDrop, ReceiverRefusesForgedShortAndRepeatedChunks) {
  const Bytes file = file_of(kDropChunk + 500);
  Agreed a = Agreed::make(file.size());
  const Bytes c0 = *a.sender.chunk(0, piece(file, 0));
  const Bytes c1 = *a.sender.chunk(1, piece(file, 1));

  std::vector<std::pair<std::string, Bytes>> bad;
  for (const Bytes* c : {&c0, &c1}) {
    for (std::size_t at : {std::size_t{3}, std::size_t{4}, c->size() / 2, c->size() - 1}) {
      Bytes b = *c;
      b[at] ^= 0x20;
      bad.emplace_back("chunk " + std::to_string(c == &c1) + " byte " + std::to_string(at), b);
    }
  }
  bad.emplace_back("3 bytes", Bytes(c0.begin(), c0.begin() + 3));
  bad.emplace_back("19 bytes", Bytes(c1.begin(), c1.begin() + 19));
  bad.emplace_back("index past the count", [&] {
    Bytes b = c1;
    b[3] = 2;
    return b;
  }());
  // Sealed correctly, but of the wrong length for their place in the file.
  bad.emplace_back("short full chunk", *a.sender.chunk(0, Bytes(100, 1)));
  bad.emplace_back("empty full chunk", *a.sender.chunk(0, {}));
  bad.emplace_back("long last chunk", *a.sender.chunk(1, Bytes(501, 1)));
  bad.emplace_back("short last chunk", *a.sender.chunk(1, Bytes(499, 1)));
  bad.emplace_back("full last chunk", *a.sender.chunk(1, Bytes(kDropChunk, 1)));
  for (const auto& [what, rec] : bad) EXPECT_FALSE(a.receiver.on_chunk(a.id(), rec)) << what;
  EXPECT_FALSE(a.receiver.on_chunk(Id16{0x77}, c0));
  EXPECT_FALSE(a.receiver.finish(Id16{0x77}));
  EXPECT_FALSE(a.receiver.finish(a.id())->complete);

  // The same chunk twice is given twice and counted once.
  for (int i = 0; i < 2; ++i) {
    const auto got = a.receiver.on_chunk(a.id(), c0);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(got->plaintext.begin(), got->plaintext.end(), file.begin()));
  }
  EXPECT_FALSE(a.receiver.finish(a.id())->complete);
  ASSERT_TRUE(a.receiver.on_chunk(a.id(), c1));
  EXPECT_TRUE(a.receiver.finish(a.id())->complete);
}

TEST(MeshDrop, ChunksAreBoundToTheirDropAndIndex) {
  Agreed a = Agreed::make(2 * kDropChunk), b = Agreed::make(2 * kDropChunk);
  const Bytes full(kDropChunk, 3);
  EXPECT_FALSE(b.receiver.on_chunk(b.id(), *a.sender.chunk(0, full)));
  Bytes moved = *b.sender.chunk(0, full);
  moved[3] = 1;
  EXPECT_FALSE(b.receiver.on_chunk(b.id(), moved));
  EXPECT_TRUE(b.receiver.on_chunk(b.id(), *b.sender.chunk(0, full)));
}

TEST(MeshDrop, UnfinishedDropIsForgottenTenMinutesAfterAcceptance) {
  Agreed a = Agreed::make(2 * kDropChunk);  // accepted at kT0 + 10
  const Bytes c0 = *a.sender.chunk(0, Bytes(kDropChunk, 5));
  ASSERT_TRUE(a.receiver.on_chunk(a.id(), c0));
  // An offer that does not decode runs no expiry.
  EXPECT_EQ(a.receiver.on_offer(Bytes{1}, kLinkB, kT0 + 700'000), Verdict::Invalid);
  EXPECT_TRUE(a.receiver.active(a.id()));
  a.receiver.expire(kT0 + 10 + 599'999);
  EXPECT_TRUE(a.receiver.active(a.id()));
  EXPECT_EQ(a.receiver.on_offer(offer_with(9).encode(), kLinkB, kT0 + 10 + 600'000), Verdict::Ask);
  EXPECT_FALSE(a.receiver.active(a.id()));
  EXPECT_FALSE(a.receiver.on_chunk(a.id(), c0));
  EXPECT_FALSE(a.receiver.finish(a.id()));
}

}  // namespace
}  // namespace wxr::mesh
