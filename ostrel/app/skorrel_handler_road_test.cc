/*
 * Runs the crash handler road both in this process and from a child, then checks what it
 * publishes. That covers the module's record in its named PE section with the process type
 * annotation, the limits of the annotations dictionary, and a crashed client's dump that carries
 * the stability report stream for that client. FindSection walks this executable's own section
 * table to locate the record.
 */
#include "ostrel/app/skorrel_handler_road.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "ostrel/app/stability_report.pb.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/minidump/test/minidump_file_for_testing.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace {

// The record must sit in this module's "SKRLinfo" section, where a handler looks for it.
const IMAGE_SECTION_HEADER* FindSection(const char* name) {
  // Reads the loaded image's headers as 64-bit ones: the DOS header gives the offset of the NT
  // headers, whose file header counts the sections.
  const auto* base = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    // An 8-character name such as "SKRLinfo" fills the field with no terminator, so the compare is
    // bounded by IMAGE_SIZEOF_SHORT_NAME.
    if (strncmp(reinterpret_cast<const char*>(section->Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0) return section;
  }
  return nullptr;
}

TEST(SkorrelHandlerRoad, PublishesTheProcessTypeInTheModuleRecord) {
  // --version lets the handler return 0 with no database, while --type still sets the ptype
  // annotation; --type and --user-data-dir are removed before the handler parses its arguments.
  const base::CommandLine command_line =
      base::CommandLine::FromString(L"harrowind.exe --type=skorrel-handler --user-data-dir=C:\\u --version");
  EXPECT_EQ(RunSkorrelHandlerRoad(command_line), 0);

  const skorrel::SkorrelInfo* info = skorrel::GetSkorrelInfo();
  const IMAGE_SECTION_HEADER* section = FindSection("SKRLinfo");
  ASSERT_NE(section, nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  // The record's address is the image base plus the section's relative virtual address.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(info), base + section->VirtualAddress);
  EXPECT_EQ(info->signature, 0x534B726Cu);
  EXPECT_EQ(info->size, 56u);
  EXPECT_EQ(info->version, 1u);
  ASSERT_NE(info->simple_annotations, 0u);
  const auto* annotations = reinterpret_cast<const skorrel::SimpleStringDictionary*>(info->simple_annotations);
  ASSERT_NE(annotations->GetValueForKey("ptype"), nullptr);
  EXPECT_STREQ(annotations->GetValueForKey("ptype"), "skorrel-handler");
  // ptype is the only annotation this run adds.
  EXPECT_EQ(annotations->size(), 1u);
}

TEST(SimpleStringDictionary, CutsLongKeysAndValuesAndStopsWhenFull) {
  auto dictionary = std::make_unique<skorrel::SimpleStringDictionary>();
  // 300 characters, more than the dictionary keeps.
  const std::string long_key(300, 'k');
  const std::string long_value(300, 'v');
  ASSERT_TRUE(dictionary->SetKeyValue(long_key, long_value));
  EXPECT_EQ(strlen(dictionary->GetValueForKey(long_key)), 255u);
  // The same (cut) key replaces its value rather than taking a second entry.
  ASSERT_TRUE(dictionary->SetKeyValue(long_key, "short"));
  EXPECT_STREQ(dictionary->GetValueForKey(long_key), "short");
  // An empty key is refused.
  EXPECT_FALSE(dictionary->SetKeyValue("", "x"));
  // Keys 1 to 63 join the long key for 64 entries, which fills the dictionary.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(dictionary->SetKeyValue("key" + std::to_string(i), "x"));
  EXPECT_EQ(dictionary->size(), 64u);
  EXPECT_FALSE(dictionary->SetKeyValue("one-too-many", "x"));
  EXPECT_EQ(dictionary->GetValueForKey("one-too-many"), nullptr);
}

// A client's crash dumped by the launcher's handler carries the launcher's stability report; the
// allocator analysis adds nothing for a client that publishes no allocator state.
TEST(SkorrelHandlerRoad, DumpsCarryTheLaunchersStreams) {
  testing_support::ScopedTempDir temp;
  const std::wstring database_path = temp.Append(L"db");
  testing_support::ChildProcess client;
  // The client program crashes itself with harrowind.exe as its handler, writing into the database
  // under the temp directory.
  ASSERT_TRUE(client.Start(L"\"" + testing_support::BinPath(L"skorrel_client_program.exe") + L"\" crash \"" +
                           testing_support::BinPath(L"harrowind.exe") + L"\" \"" + database_path +
                           L"\" --type=skorrel-handler"));
  const DWORD client_id = client.pid();
  ASSERT_EQ(client.Wait(), std::optional<DWORD>(EXCEPTION_ACCESS_VIOLATION));

  std::unique_ptr<skorrel::CrashReportDatabase> database =
      skorrel::OpenCrashReportDatabase(base::FilePath(database_path), false);
  ASSERT_TRUE(database);
  std::vector<skorrel::Report> pending;
  ASSERT_EQ(database->ListPendingReports(&pending), skorrel::DatabaseStatus::kOk);
  ASSERT_EQ(pending.size(), 1u);
  const skorrel::test::Dump dump(testing_support::ReadFileToString(pending[0].file_path.value()));
  // The stability report's stream type.
  const skorrel::MinidumpLocationDescriptor stream = dump.Stream(0x4B6B0002);
  ASSERT_GT(stream.DataSize, 0u);
  stability_report::StabilityReport report;
  ASSERT_TRUE(report.ParseFromString(dump.Bytes(stream.Rva, stream.DataSize)));
  ASSERT_EQ(report.process_states_size(), 1);
  EXPECT_EQ(report.process_states(0).process_id(), client_id);
  EXPECT_TRUE(report.system_memory_state().windows_memory().has_system_commit_limit());
  // This other stream is expected to hold no data.
  EXPECT_EQ(dump.Stream(0x4B6B0004).DataSize, 0u);
}

}  // namespace
