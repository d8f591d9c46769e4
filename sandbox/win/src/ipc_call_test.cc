/*
 * Checks packing and decoding of one call in a channel buffer. A packed NtOpenFile call must
 * decode back to its parameters and signature, and the size and count limits must hold at their
 * edges. A list of one-field spoils of a good buffer must each make DecodeCall refuse. One case
 * puts the buffer against an inaccessible page to show the decoder bounds the parameter table by
 * the channel size before reading it, and the last checks how many channels ChannelCountFor fits
 * into an area.
 */
#include "sandbox/win/src/ipc_call.h"

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sandbox {
namespace {

// Matches CopyFunction, so PackCall gets plain memcpy here, where the child's CallBroker passes
// the memcpy of g_nt_entry_points.
void* Copy(void* to, const void* from, size_t size) { return std::memcpy(to, from, size); }

// A channel buffer holding a well-formed NtOpenFile call, for the cases to spoil.
struct Channel {
  // Six parameters with the in/out buffer fifth, so the table has seven entries and info(6) is the
  // end entry, whose offset is the declared size that several spoils change.
  Channel() : bytes(kIpcChannelSize, 0) {
    const uint32_t attributes = 0x40, access = 0x80000000, share = 7, options = 0x20;
    const uint8_t io[4] = {1, 2, 3, 4};
    // The string size is in bytes, two per UTF-16 unit, and no terminator is counted.
    const CallArg args[] = {{ArgType::kWString, name.data(), static_cast<uint32_t>(name.size() * 2)},
                            {ArgType::kUint32, &attributes, 4},
                            {ArgType::kUint32, &access, 4},
                            {ArgType::kUint32, &share, 4},
                            {ArgType::kInOutPtr, io, 4},
                            {ArgType::kUint32, &options, 4}};
    EXPECT_EQ(PackCall(bytes.data(), bytes.size(), IpcTag::kNtOpenFile, args, &Copy), SBOX_ALL_OK);
  }
  // Points straight into the packed bytes, so a spoil edits exactly what DecodeCall will read.
  ParamInfo* info(size_t i) { return reinterpret_cast<ParamInfo*>(bytes.data() + kCallParamInfoOffset) + i; }
  uint32_t* count() { return &reinterpret_cast<CallBufferHeader*>(bytes.data())->params_count; }

  std::wstring name = L"\\??\\c:\\dir\\file.txt";
  std::vector<uint8_t> bytes;
};

TEST(IpcCallTest, PackedCallsDecodeToTheirParameters) {
  Channel channel;
  DecodedCall call;
  ASSERT_TRUE(DecodeCall(channel.bytes.data(), channel.bytes.size(), &call));
  EXPECT_EQ(call.tag, static_cast<uint32_t>(IpcTag::kNtOpenFile));
  EXPECT_TRUE(call.is_in_out);
  ASSERT_EQ(call.params_count, 6u);
  EXPECT_EQ(call.values[0].text, channel.name);
  EXPECT_EQ(call.values[2].value, 0x80000000u);
  EXPECT_EQ(call.values[4].size, 4u);
  EXPECT_EQ(call.values[4].buffer[3], 4);
  EXPECT_EQ(call.values[5].value, 0x20u);
  // Each args slot holds the type of the parameter in that position (1 for the string, 2 for each
  // u32 and 4 for the in/out buffer here), and slots past the sixth stay 0.
  const CallSignature expected{4, {1, 2, 2, 2, 4, 2, 0, 0, 0}};
  EXPECT_EQ(call.signature, expected);
  // Every parameter starts on a multiple of 8, whatever the size of the one before it, the
  // odd-length string included.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(channel.info(i)->offset % 8, 0u) << i;
}

TEST(IpcCallTest, CallsAtTheSizeLimit) {
  // One string parameter: 128 bytes of header and table, the rest of the 1024 for the string.
  std::vector<uint8_t> bytes(kIpcChannelSize);
  // (1024 - 128) / 2 = 448 units fill the parameter area to its last byte, so the end entry's
  // offset, the declared size, comes out at exactly 1024.
  const std::wstring largest((kIpcChannelSize - CallParamsStart(1)) / 2, L'w');
  const CallArg fits[] = {{ArgType::kWString, largest.data(), static_cast<uint32_t>(largest.size() * 2)}};
  ASSERT_EQ(PackCall(bytes.data(), bytes.size(), IpcTag::kPing1, fits, &Copy), SBOX_ALL_OK);
  DecodedCall call;
  ASSERT_TRUE(DecodeCall(bytes.data(), bytes.size(), &call));
  EXPECT_EQ(call.declared_size, kIpcChannelSize);
  EXPECT_EQ(call.values[0].text, largest);

  // One unit more needs 128 + 898 = 1026 bytes and is refused.
  const std::wstring too_large = largest + L"w";
  const CallArg overflows[] = {{ArgType::kWString, too_large.data(), static_cast<uint32_t>(too_large.size() * 2)}};
  EXPECT_EQ(PackCall(bytes.data(), bytes.size(), IpcTag::kPing1, overflows, &Copy), SBOX_ERROR_NO_SPACE);

  const uint32_t value = 1;
  // Ten 4-byte values would fit by size, so this refusal comes from the count alone; nine is the
  // most, and an empty list is refused as well.
  std::vector<CallArg> ten(10, CallArg{ArgType::kUint32, &value, 4});
  EXPECT_EQ(PackCall(bytes.data(), bytes.size(), IpcTag::kPing1, ten, &Copy), SBOX_ERROR_NO_SPACE);
  ten.resize(9);
  EXPECT_EQ(PackCall(bytes.data(), bytes.size(), IpcTag::kPing1, ten, &Copy), SBOX_ALL_OK);
  ASSERT_TRUE(DecodeCall(bytes.data(), bytes.size(), &call));
  EXPECT_EQ(call.params_count, 9u);
  EXPECT_EQ(PackCall(bytes.data(), bytes.size(), IpcTag::kPing1, {}, &Copy), SBOX_ERROR_NO_SPACE);
}

TEST(IpcCallTest, HostileBuffersAreRefused) {
  struct Spoil {
    const char* what;
    std::function<void(Channel&)> spoil;
    // The size passed to DecodeCall; the loop grows the vector to at least this, so the oversized
    // case reads only bytes the vector owns.
    size_t channel_size = kIpcChannelSize;
  };
  const std::vector<Spoil> spoils = {
      {"no parameters", [](Channel& c) { *c.count() = 0; }},
      {"ten parameters", [](Channel& c) { *c.count() = 10; }},
      {"huge count", [](Channel& c) { *c.count() = 0x80000001; }},
      {"declared size below the table", [](Channel& c) { c.info(6)->offset = CallParamsStart(6) - 1; }},
      {"declared size beyond the channel", [](Channel& c) { c.info(6)->offset = kIpcChannelSize + 8; }},
      {"declared size far beyond", [](Channel& c) { c.info(6)->offset = 0xFFFFFFF0; }},
      {"channel smaller than a header", [](Channel&) {}, 100},
      {"channel larger than any", [](Channel&) {}, kIpcChannelSize + 32},
      {"type zero", [](Channel& c) { c.info(1)->type = 0; }},
      {"type five", [](Channel& c) { c.info(1)->type = 5; }},
      {"offset zero", [](Channel& c) { c.info(1)->offset = 0; }},
      {"offset inside the table", [](Channel& c) { c.info(1)->offset = kCallParamInfoOffset; }},
      {"offset past the declared size", [](Channel& c) { c.info(1)->offset = c.info(6)->offset + 4; }},
      {"string running past the declared size", [](Channel& c) { c.info(0)->size = c.info(6)->offset; }},
      {"string size that wraps", [](Channel& c) { c.info(0)->size = 0xFFFFFFFE; }},
      {"string of odd size", [](Channel& c) { c.info(0)->size -= 1; }},
      {"u32 of size 8", [](Channel& c) { c.info(1)->size = 8; }},
      {"u32 as a pointer", [](Channel& c) { c.info(1)->type = 3; }},
      {"pointer of size 4", [](Channel& c) { c.info(1)->type = 3, c.info(1)->size = 4; }},
      {"in/out buffer past the end", [](Channel& c) { c.info(4)->size = kIpcChannelSize; }},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.what);
    Channel channel;
    s.spoil(channel);
    // The bytes after the packed call are zero, so a channel larger than the call changes nothing
    // but the size argument.
    channel.bytes.resize(std::max(channel.bytes.size(), s.channel_size));
    DecodedCall call;
    EXPECT_FALSE(DecodeCall(channel.bytes.data(), s.channel_size, &call));
  }
}

// A buffer shorter than the parameter table its count promises: the table's last entry lies
// past the buffer, which ends at an inaccessible page, so reading it would fault.
TEST(IpcCallTest, ParameterTablePastTheBufferIsNotRead) {
  constexpr size_t kPage = 4096;
  // Two pages, with the buffer placed so that its last byte is the last byte of the first page,
  // and the second page made inaccessible.
  auto* pages = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old_protect;
  ASSERT_TRUE(::VirtualProtect(pages + kPage, kPage, PAGE_NOACCESS, &old_protect));
  // 104 + 8 = 112 bytes, while a count of 9 promises 10 table entries that would reach 104 + 120 =
  // 224.
  const size_t size = kCallParamInfoOffset + 8;  // the header and part of one table entry
  uint8_t* buffer = pages + kPage - size;
  std::memset(buffer, 0, size);
  // Written with memcpy because the buffer sits at an address with no particular alignment.
  const uint32_t count = kIpcMaxParams;
  std::memcpy(buffer + offsetof(CallBufferHeader, params_count), &count, sizeof(count));
  DecodedCall call;
  EXPECT_FALSE(DecodeCall(buffer, size, &call));
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(IpcCallTest, ChannelCountsFollowTheSizes) {
  // With 16 bytes of IpcControl and 40 of ChannelControl per channel, seven channels take 16 + 7 *
  // (40 + 1024) = 7464 of the 8192 bytes, and eight would need 8528.
  EXPECT_EQ(ChannelCountFor(kIpcChannelAreaSize, kIpcChannelSize), 7u);
  EXPECT_EQ(ChannelCountFor(kIpcChannelAreaSize, 1000), 0u);  // not a multiple of 32
  EXPECT_EQ(ChannelCountFor(1024, 1024), 0u);                 // no room for the controls
  // Exactly one channel's controls and buffer: 16 + 40 + 1024.
  EXPECT_EQ(ChannelCountFor(16 + 40 + 1024, 1024), 1u);
  EXPECT_EQ(ChannelCountFor(1024, 2048), 0u);
}

}  // namespace
}  // namespace sandbox
