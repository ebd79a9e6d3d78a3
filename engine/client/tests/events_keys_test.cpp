/*
 * Pins the numbers and words by which events are known, the exact text of the store keys, and the
 * parsers that turn hex back into ids. An event's number comes from its place in the variant, and
 * its word from host_word(). Keys are a prefix and lower-case hex, while the parsers want the
 * exact length and refuse other characters.
 */
#include <gtest/gtest.h>

#include "client/events.h"
#include "client/store_keys.h"

namespace wxr::client {
namespace {

TEST(ClientEvents, KindNumbersAndHostWords) {
  // A sample across the table: the index of the alternative is the kind number.
  EXPECT_EQ(ClientEvent{ClientEvent::Contact{}}.kind(), 0u);
  // An alternative added anywhere before this one would make it 12 and shift all later kinds as
  // well.
  EXPECT_EQ(ClientEvent{ClientEvent::JoinRequest{}}.kind(), 11u);
  EXPECT_EQ(ClientEvent{ClientEvent::SelfRevoked{}}.kind(), 19u);
  EXPECT_EQ(ClientEvent{ClientEvent::ConnectProgress{}}.kind(), 34u);
  EXPECT_EQ(ClientEvent{ClientEvent::Diag{}}.kind(), 38u);
  EXPECT_EQ(ClientEvent{ClientEvent::MeetMedia{}}.kind(), 41u);

  // Two different events share one word, so the word alone does not tell which of them occurred.
  EXPECT_EQ(host_word(ClientEvent{ClientEvent::PathValidated{}}), "connected");
  EXPECT_EQ(host_word(ClientEvent{ClientEvent::Connected{}}), "connected");
  EXPECT_EQ(host_word(ClientEvent{ClientEvent::DirectConsentNeeded{}}), "directConsentNeeded");
  // An event without a word gives nullopt, not an empty text.
  EXPECT_EQ(host_word(ClientEvent{ClientEvent::Datagram{{}, Bytes(5, 0x61)}}), std::nullopt);
  std::size_t empty = 0;
  // Each comparison adds 0 or 1, so this counts the blank entries in the table; exactly one is
  // allowed.
  for (std::string_view w : kHostWords) empty += w.empty();
  EXPECT_EQ(empty, 1u);
}

TEST(ClientStoreKeys, BuildersAndTheLogKeyVector) {
  ByteArray<32> file{};
  file[31] = 0xab;
  EXPECT_EQ(keys::hold_chunk(file, 0), "holdc/" + std::string(62, '0') + "ab/0");
  // The chunk number is decimal without padding, so sorted keys are not in chunk order: 120 comes
  // before 2.
  EXPECT_EQ(keys::hold_chunk(file, 120), "holdc/" + std::string(62, '0') + "ab/120");
  // Each byte gives two lower-case digits, so 0x0F keeps its leading zero.
  EXPECT_EQ(keys::key(keys::kContact, ByteArray<2>{0xAB, 0x0F}), "contact/ab0f");
  ByteArray<16> g{};
  g.fill(0xc0);
  ByteArray<32> m{};
  std::string group_hex;
  for (int i = 0; i < 16; ++i) group_hex += "c0";
  EXPECT_EQ(keys::group_removed(g, m), "gremoved/" + group_hex + "/" + std::string(64, '0'));

  ByteArray<32> sender{};
  sender.fill(0xff);
  ByteArray<16> msg{};
  msg.fill(0x01);
  // The sender adds only 16 digits, 8 of its 32 bytes, and no slash parts it from the message id.
  // The length is 4 + 32 + 1 + 16 + 32 = 85.
  std::string expect = "log/" + std::string(32, '0') + "/" + std::string(16, 'f');
  for (int i = 0; i < 16; ++i) expect += "01";
  EXPECT_EQ(keys::log_key(ByteArray<16>{}, sender, msg), expect);
  EXPECT_EQ(expect.size(), 85u);
}

TEST(ClientStoreKeys, HexHelpers) {
  const std::string upper(64, 'A');
  ASSERT_TRUE(crypto_id_from_hex(upper));
  // Upper-case digits are accepted on input, although keys are written in lower case.
  EXPECT_EQ((*crypto_id_from_hex(upper))[0], 0xaa);
  for (std::string_view bad :
       {std::string_view(upper).substr(1), std::string_view("0g"), std::string_view("")}) {
    EXPECT_FALSE(crypto_id_from_hex(bad)) << bad;
  }
  // A 16-byte id needs exactly 32 digits: 30 is one byte short, and 31 leaves half a byte.
  EXPECT_FALSE(conv_from_hex(std::string(30, '0')));
  EXPECT_FALSE(conv_from_hex(std::string(31, '0')));
  EXPECT_TRUE(msg_id_from_hex(std::string(32, 'f')));
  // The length is right here, but the last character is not a hex digit. In the next check an
  // extra byte is refused, not cut off.
  EXPECT_FALSE(invites::unhex16(std::string(31, '0') + "x"));
  EXPECT_FALSE(invites::unhex16(std::string(34, '0')));
}

}  // namespace
}  // namespace wxr::client
