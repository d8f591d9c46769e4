/*
 * Tests UUID parsing and formatting against one known value in both character widths, checks that
 * refused texts leave the object untouched, and samples the generator for version bits, variant
 * bits and repeats.
 */
#include "skorrel/util/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace skorrel {
namespace {

TEST(UUIDTest, TextFormRoundTripsAndMatchesTheGuidLayout) {
  UUID uuid;
  ASSERT_TRUE(uuid.InitializeFromString(std::string_view("00112233-4455-6677-8899-AABBCCDDEEFF")));
  EXPECT_EQ(uuid.data_1, 0x00112233u);
  EXPECT_EQ(uuid.data_2, 0x4455);
  EXPECT_EQ(uuid.data_3, 0x6677);
  // In memory the first three fields are little-endian, the last eight bytes in text order.
  const uint8_t expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // Comparing raw memory checks the GUID layout on a little-endian machine: data_1 0x00112233 is
  // stored as 33 22 11 00.
  EXPECT_EQ(std::memcmp(&uuid, expected, 16), 0);
  // Upper-case input comes back lower-case because ToString uses %x.
  EXPECT_EQ(uuid.ToString(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(uuid.ToWideString(), L"00112233-4455-6677-8899-aabbccddeeff");

  UUID wide;
  ASSERT_TRUE(wide.InitializeFromString(std::wstring_view(L"00112233-4455-6677-8899-aabbccddeeff")));
  EXPECT_EQ(wide, uuid);
}

TEST(UUIDTest, ParsingIsStrict) {
  const char* bad[] = {
      "",
      "00112233-4455-6677-8899-aabbccddeef",    // 35 characters
      "00112233-4455-6677-8899-aabbccddeeff0",  // 37
      "00112233-4455-6677-8899-aabbccddeeff ",
      " 0112233-4455-6677-8899-aabbccddeeff",
      "+0112233-4455-6677-8899-aabbccddeeff",
      "0x112233-4455-6677-8899-aabbccddeeff",
      "00112233+4455-6677-8899-aabbccddeeff",
      "001122334-455-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899-aabbccddeefg",
      "00112233-4455-6677-8899aabbccddeeff-",
  };
  for (const char* text : bad) {
    UUID uuid;
    // data_1 is set beforehand so that a partial write by a refused parse would show.
    uuid.data_1 = 7;
    EXPECT_FALSE(uuid.InitializeFromString(std::string_view(text))) << text;
    EXPECT_EQ(uuid.data_1, 7u) << "a refused text must leave the value alone: " << text;
  }
}

TEST(UUIDTest, NewOnesAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID uuid;
    ASSERT_TRUE(uuid.InitializeWithNew());
    // Version 4 puts 4 in the top nibble of data_3, and the variant sets the top two bits of
    // data_4[0] to 10.
    EXPECT_EQ(uuid.data_3 & 0xF000, 0x4000);
    EXPECT_EQ(uuid.data_4[0] & 0xC0, 0x80);
    const std::string text = uuid.ToString();
    // Character 14 is the first digit of the third group, which is data_3's top nibble.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  // 64 distinct texts from 64 draws means this sample held no repeats.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace skorrel
