/*
 * Checks InitialClientData's parsing of eight comma-separated pieces: five handles, then two
 * exception-information addresses and a critical-section address. InitializeFromString picks each
 * piece's base from its prefix: "0x" is hex, a leading "0" is octal, anything else is decimal.
 * IsValid reports whether the last parse succeeded. StringRepresentation writes text that parses
 * back to the same values.
 */
#include "skorrel/util/initial_client_data.h"

#include <gtest/gtest.h>

namespace skorrel {
namespace {

// Every piece in this string is hex, so each accessor returns exactly the value written.
TEST(InitialClientData, ParsesEightPiecesWithBaseDetection) {
  InitialClientData data;
  ASSERT_TRUE(data.InitializeFromString("0x10,0x11,0x12,0x13,0x14,0x1000,0x2000,0"));
  EXPECT_TRUE(data.IsValid());
  EXPECT_EQ(data.request_crash_dump(), reinterpret_cast<HANDLE>(0x10));
  EXPECT_EQ(data.request_non_crash_dump(), reinterpret_cast<HANDLE>(0x11));
  EXPECT_EQ(data.non_crash_dump_completed(), reinterpret_cast<HANDLE>(0x12));
  EXPECT_EQ(data.first_pipe_instance(), reinterpret_cast<HANDLE>(0x13));
  EXPECT_EQ(data.client_process(), reinterpret_cast<HANDLE>(0x14));
  EXPECT_EQ(data.crash_exception_information(), 0x1000u);
  EXPECT_EQ(data.non_crash_exception_information(), 0x2000u);
  EXPECT_EQ(data.debug_critical_section_address(), 0u);

  // Decimal and octal pieces, and a full 64-bit address.
  ASSERT_TRUE(data.InitializeFromString("16,017,18,19,20,0xffffffffffffffff,1,2"));
  // "16" has no prefix, so it is read as decimal sixteen, not as hex.
  EXPECT_EQ(data.request_crash_dump(), reinterpret_cast<HANDLE>(16));
  // The leading zero of "017" makes it octal: 1*8 + 7 = 15.
  EXPECT_EQ(data.request_non_crash_dump(), reinterpret_cast<HANDLE>(15));
  EXPECT_EQ(data.crash_exception_information(), 0xffffffffffffffffu);
}

// Each string breaks exactly one rule, so a case that passes shows which rule the parser does not
// enforce.
TEST(InitialClientData, RefusesMalformedText) {
  const char* const kCases[] = {
      "0x10,0x11,0x12,0x13,0x14,0x1000,0x2000",          // seven pieces
      "0x10,0x11,0x12,0x13,0x14,0x1000,0x2000,0,0",      // nine pieces
      "",                                                // nothing
      " 0x10,0x11,0x12,0x13,0x14,0x1000,0x2000,0",       // leading space
      "0x10,\t0x11,0x12,0x13,0x14,0x1000,0x2000,0",      // leading tab
      "0x10,0x11,-0x12,0x13,0x14,0x1000,0x2000,0",       // minus sign
      "0x10,0x11,0x12,0x13,0xffffffff,0x1000,0x2000,0",  // handle that is INVALID_HANDLE_VALUE
      "0x10,0x11,0x12,0x13,0x100000000,0x1000,0x2000,0", // handle wider than 32 bits
      "0x10,0x11,0x12,0x13,0x14,0x10000000000000000,0,0",// address wider than 64 bits
      "0x10,0x11,0x12,0x13,0x14,0x1000,0x2000,0x",       // no digits after the prefix
      "0x10,0x11,0x12,0x13,0x14,0x1000z,0x2000,0",       // characters left over
      "0x10,,0x12,0x13,0x14,0x1000,0x2000,0",            // empty piece
      "0x10,0x11,0x12,0x13,0x14,0x1000,0x2000,08",       // not octal
  };
  // A fresh object for each case, so a failure cannot be hidden by an earlier success.
  for (const char* text : kCases) {
    InitialClientData data;
    EXPECT_FALSE(data.InitializeFromString(text)) << text;
    EXPECT_FALSE(data.IsValid()) << text;
  }
}

// A failed parse must reset validity even when a complete, valid parse came before it.
TEST(InitialClientData, FailedParseClearsEarlierValidity) {
  InitialClientData data;
  ASSERT_TRUE(data.InitializeFromString("1,2,3,4,5,6,7,8"));
  EXPECT_FALSE(data.InitializeFromString("1,2,3,4,5,6,7"));
  EXPECT_FALSE(data.IsValid());
}

// The address 0x7ff612340000 needs more than 32 bits, so the round trip also covers a wide value.
TEST(InitialClientData, StringRepresentationRoundTrips) {
  const InitialClientData data(reinterpret_cast<HANDLE>(0x10), reinterpret_cast<HANDLE>(0x11),
                               reinterpret_cast<HANDLE>(0x12), reinterpret_cast<HANDLE>(0x13),
                               reinterpret_cast<HANDLE>(0x14), 0x7ff612340000, 0x2000, 0);
  // Every piece is written in hex with its "0x" prefix, including zero as "0x0", so the parser
  // reads each one back in the right base.
  EXPECT_EQ(data.StringRepresentation(), "0x10,0x11,0x12,0x13,0x14,0x7ff612340000,0x2000,0x0");
  InitialClientData parsed;
  ASSERT_TRUE(parsed.InitializeFromString(data.StringRepresentation()));
  EXPECT_EQ(parsed.client_process(), data.client_process());
  EXPECT_EQ(parsed.crash_exception_information(), data.crash_exception_information());
}

}  // namespace
}  // namespace skorrel
