/*
 * Tests the payload code piece by piece: name classification, chunked writing with cleanup on
 * failure, cabinet expansion, and cabinet time conversion. UnpackPayload is run on packaged
 * fixture installers loaded as data files, so their resources are read without running them. One
 * test checks how resource names are stored upper-cased and still found by both their stored and
 * given forms. Files are compared byte for byte against the fixture parts they were packed from.
 */
#include "installer/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/cabinet.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace installer {
namespace {

using testing_support::BinPath;
using testing_support::ReadFileToString;
using testing_support::ScopedTempDir;

std::wstring Part(const std::wstring& name) { return BinPath(L"tarnwick_fixtures\\parts\\" + name); }
std::wstring Installer(const std::wstring& name) { return BinPath(L"tarnwick_fixtures\\" + name + L".exe"); }

// Any attribute result other than INVALID_FILE_ATTRIBUTES counts as present, so directories count
// too.
bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Lists plain files only, sorted, so results compare directly with an expected vector. A missing
// directory yields an empty list.
std::vector<std::wstring> FilesIn(const std::wstring& directory) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((directory + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClassifyResourceNameTest, SlotFollowsCaseInsensitivePrefix) {
  const struct {
    const wchar_t* name;
    PayloadSlot slot;
  } cases[] = {
      {L"OSTREL.PACKED.7Z", PayloadSlot::kArchive},
      {L"ostrel", PayloadSlot::kArchive},
      {L"OsTrEl.bin", PayloadSlot::kArchive},
      {L"SETUP.EX_", PayloadSlot::kSetup},
      {L"Setup.ex_", PayloadSlot::kSetup},
      {L"setup", PayloadSlot::kSetup},
      {L"installer.bin", PayloadSlot::kUnknown},
      {L"OSTRE", PayloadSlot::kUnknown},
      {L"SETU", PayloadSlot::kUnknown},
      {L"X-SETUP", PayloadSlot::kUnknown},
      {L"", PayloadSlot::kUnknown},
      // A name becomes a file name in the work directory; one that could leave it is refused.
      {L"SETUP\\..\\..\\evil.exe", PayloadSlot::kUnknown},
      {L"OSTREL/../evil", PayloadSlot::kUnknown},
      {L"SETUP.EXE:stream", PayloadSlot::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyResourceName(c.name), c.slot) << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(WriteResourceToFileTest, WritesEveryByteAcrossChunkBoundaries) {
  ScopedTempDir dir;
  // Two full 8 MiB chunks plus 12345 bytes, so the write loop runs three times and the last chunk
  // is partial.
  std::string bytes(0x800000 * 2 + 12345, '\0');
  // Gives the buffer varying content instead of zeros, so dropped or misplaced bytes are more
  // likely to show in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  const std::wstring path = dir.Append(L"archive");
  // The target already exists, checking that WriteResourceToFile replaces a file rather than
  // failing on it.
  testing_support::WriteStringToFile(path, "old and longer contents that must go away");
  ASSERT_TRUE(WriteResourceToFile(bytes.data(), bytes.size(), path.c_str()));
  EXPECT_TRUE(ReadFileToString(path) == bytes);
}

// A full disk cannot be provoked under Wine; a source page that cannot be read makes the write
// fail the same way after the first 8 MiB chunk has already reached the file.
TEST(WriteResourceToFileTest, FailedWriteLeavesNoPartialFile_UnreadableSourceStandsInForFullDisk) {
  ScopedTempDir dir;
  const size_t page = 0x1000;
  // The first chunk covers 8 MiB of readable memory. The second, two pages long, ends in the page
  // made inaccessible below, so only the second WriteFile fails.
  const size_t size = 0x800000 + 2 * page;
  auto* bytes = static_cast<unsigned char*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(bytes, nullptr);
  DWORD old_protection = 0;
  ASSERT_TRUE(::VirtualProtect(bytes + size - page, page, PAGE_NOACCESS, &old_protection));
  const std::wstring path = dir.Append(L"OSTREL.PACKED.7Z");

  ::SetLastError(0);
  // The last error is cleared first, so a non-zero value afterwards must come from the failed
  // write.
  EXPECT_FALSE(WriteResourceToFile(bytes, size, path.c_str()));
  EXPECT_NE(::GetLastError(), 0u);
  EXPECT_FALSE(Exists(path));
  ::VirtualFree(bytes, 0, MEM_RELEASE);
}

TEST(WriteResourceToFileTest, UnwritablePathFails) {
  ScopedTempDir dir;
  const char bytes[] = "x";
  // The missing subdirectory makes CreateFileW fail, and its own error is what remains.
  EXPECT_FALSE(WriteResourceToFile(bytes, 1, dir.Append(L"missing\\file").c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(ExpandCabinetTest, OnlyTheFirstFileIsWrittenUnderTheDestinationName) {
  ScopedTempDir dir;
  const std::wstring destination = dir.Append(L"setup.exe");
  // The fixture cabinet holds two files; only the first may appear, renamed to the destination.
  ASSERT_TRUE(ExpandCabinet(Part(L"two_files.cab").c_str(), destination.c_str()));
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::wstring>{L"setup.exe"});
  EXPECT_TRUE(ReadFileToString(destination) == ReadFileToString(Part(L"setup_recorder.exe")));
}

TEST(ExpandCabinetTest, FirstFileKeepsItsAttributes) {
  ScopedTempDir dir;
  const std::wstring destination = dir.Append(L"setup.exe");
  ASSERT_TRUE(ExpandCabinet(Part(L"readonly.cab").c_str(), destination.c_str()));
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::wstring>{L"setup.exe"});
  // Only these two bits are compared, since other attribute bits may differ. The read-only flag is
  // cleared afterwards so the temporary directory can be removed.
  EXPECT_EQ(::GetFileAttributesW(destination.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  ::SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Wine accepts a creation time and keeps the current one, so the cabinet's date is checked where
// it is turned into the time the file is given.
TEST(ExpandCabinetTest, CabinetDateBecomesCreationTime_CheckedBeforeSetFileTimeBecauseWineIgnoresIt) {
  // Date in the packed cabinet form: years since 1980 from bit 9, month from bit 5, day below. So
  // 2021-03-04 is 41<<9 | 3<<5 | 4.
  const unsigned short date = ((2021 - 1980) << 9) | (3 << 5) | 4;
  // Hour from bit 11, minute from bit 5, seconds halved below, so 8 seconds is stored as 4.
  const unsigned short time = (5 << 11) | (6 << 5) | (8 / 2);
  FILETIME utc = {};
  ASSERT_TRUE(CabinetTimeToFileTime(date, time, &utc));
  FILETIME local = {};
  SYSTEMTIME parts = {};
  // The result is turned back to local time before comparing. This expects CabinetTimeToFileTime
  // to treat the cabinet time as local and return UTC.
  ASSERT_TRUE(::FileTimeToLocalFileTime(&utc, &local));
  ASSERT_TRUE(::FileTimeToSystemTime(&local, &parts));
  EXPECT_EQ(std::vector<int>({parts.wYear, parts.wMonth, parts.wDay, parts.wHour, parts.wMinute, parts.wSecond}),
            std::vector<int>({2021, 3, 4, 5, 6, 8}));
  // Month 13 must be rejected rather than rolled into the next year.
  const unsigned short thirteenth_month = ((2021 - 1980) << 9) | (13 << 5) | 4;
  EXPECT_FALSE(CabinetTimeToFileTime(thirteenth_month, time, &utc));
}

TEST(ExpandCabinetTest, FailuresLeaveNothingAtTheDestination) {
  const struct {
    const wchar_t* cabinet;
    const char* why;
  } cases[] = {
      {L"spanning.cab", "the first file continues into a next cabinet"},
      {L"spanning_readonly.cab", "the cut-short first file is read-only in the cabinet"},
      {L"second.txt", "not a cabinet"},
      {L"no_such.cab", "no file"},
  };
  // Each case gets its own directory, so files left by one case cannot hide or cause another's
  // result.
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const std::wstring destination = dir.Append(L"setup.exe");
    EXPECT_FALSE(ExpandCabinet(Part(c.cabinet).c_str(), destination.c_str())) << c.why;
    EXPECT_TRUE(FilesIn(dir.path()).empty()) << c.why;
  }
  EXPECT_FALSE(ExpandCabinet(L"setup.cab", L"C:\\setup.exe")) << "a path without a directory";
}

// Loaded as data, a packaged installer offers its resources exactly as it does to itself.
class UnpackPayloadTest : public testing::Test {
 protected:
  // LOAD_LIBRARY_AS_DATAFILE maps the fixture without running it, yet EnumResourceNamesW and
  // FindResourceW work on it as on a running installer.
  ExitResult Unpack(const std::wstring& installer, const std::wstring& work_directory) {
    HMODULE module = ::LoadLibraryExW(Installer(installer).c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    EXPECT_NE(module, nullptr) << ::GetLastError();
    ExitResult result = UnpackPayload(module, work_directory.c_str(), &payload_);
    ::FreeLibrary(module);
    return result;
  }

  ScopedTempDir dir_;
  // Declared after dir_, so dir_ is built first and its path is available here. The trailing
  // backslash is what UnpackPayload expects of a work directory.
  std::wstring work_ = dir_.path() + L"\\";
  UnpackedPayload payload_;
};

TEST_F(UnpackPayloadTest, ShippedShapeYieldsArchiveAndExpandedSetup) {
  const ExitResult result = Unpack(L"shipped", work_);
  ASSERT_TRUE(result.ok()) << result.exit_code << " " << result.windows_error;
  EXPECT_EQ(std::wstring(payload_.archive_path), work_ + L"OSTREL.PACKED.7Z");
  EXPECT_EQ(std::wstring(payload_.archive_type), L"B7");
  EXPECT_EQ(std::wstring(payload_.setup_path), work_ + L"setup.exe");
  EXPECT_EQ(std::wstring(payload_.setup_type), L"BL");
  // The cabinet itself is gone once expanded.
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::wstring>{L"OSTREL.PACKED.7Z", L"setup.exe"}));
  EXPECT_TRUE(ReadFileToString(payload_.archive_path) == ReadFileToString(Part(L"archive.7z")));
  EXPECT_TRUE(ReadFileToString(payload_.setup_path) == ReadFileToString(Part(L"setup_recorder.exe")));
}

// The installer enumerates its names and then looks each one up; the loader upper-cases a
// name one UTF-16 unit at a time and binary-searches the directory in unit order. A packaged
// name must survive both, and so must the name as it was given to the packager.
TEST(PackagedNamesTest, EveryNameIsStoredOneToOneInUpperCaseAndFoundByTheLoader) {
  const struct {
    const wchar_t* given;
    const wchar_t* stored;
  } cases[] = {
      {L"ostrel.\u00df", L"OSTREL.\u00df"},  // its full upper case, SS, is longer
      {L"ostrel.\ufb00", L"OSTREL.\ufb00"},
      {L"ostrel.\u1f80", L"OSTREL.\u1f88"},
      {L"ostrel.\u01c6", L"OSTREL.\u01c4"},
      {L"ostrel.\u00e9", L"OSTREL.\u00c9"},
      {L"ostrel.\uff45", L"OSTREL.\uff25"},
      {L"OSTREL.\uff01", L"OSTREL.\uff01"},
      {L"ostrel.\U0001f600", L"OSTREL.\U0001f600"},
      {L"ostrel.\U00010428", L"OSTREL.\U00010428"},
  };
  HMODULE module = ::LoadLibraryExW(Installer(L"unicode_names").c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << ::GetLastError();

  // Collects every named resource of the B7 type to check that the stored names are exactly the
  // upper-cased forms listed.
  std::vector<std::wstring> listed;
  ::EnumResourceNamesW(
      module, L"B7",
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) -> BOOL {
        if (!IS_INTRESOURCE(name)) reinterpret_cast<std::vector<std::wstring>*>(names)->push_back(name);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&listed));
  std::vector<std::wstring> expected;
  for (const auto& c : cases) expected.push_back(c.stored);
  // Enumeration order is the loader's and the cases' order is arbitrary, so both are sorted before
  // comparing.
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  for (const auto& c : cases) {
    // Each resource must be found by its stored name and by the name as given. This is the lookup
    // UnpackPayload's callback relies on after enumeration.
    for (const wchar_t* name : {c.stored, c.given}) {
      HRSRC resource = ::FindResourceW(module, name, L"B7");
      ASSERT_NE(resource, nullptr) << testing::PrintToString(std::wstring(name));
      // Each fixture resource's content is its own stored name in UTF-16, so the length in
      // characters is the byte size halved.
      const auto* bytes = static_cast<const wchar_t*>(::LockResource(::LoadResource(module, resource)));
      EXPECT_EQ(std::wstring(bytes, ::SizeofResource(module, resource) / sizeof(wchar_t)), c.stored)
          << testing::PrintToString(std::wstring(name));
    }
  }
  ::FreeLibrary(module);
}

TEST_F(UnpackPayloadTest, UncompressedSetupIsWrittenAsSetupExe) {
  ASSERT_TRUE(Unpack(L"uncompressed", work_).ok());
  EXPECT_EQ(std::wstring(payload_.archive_type), L"BN");
  EXPECT_EQ(std::wstring(payload_.setup_type), L"BN");
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::wstring>{L"OSTREL.BIN", L"setup.exe"}));
  EXPECT_TRUE(ReadFileToString(payload_.setup_path) == ReadFileToString(Part(L"setup_recorder.exe")));
}

// Each fixture fails during enumeration; the expected exit code shows whether an archive type had
// already been recorded.
TEST_F(UnpackPayloadTest, PayloadErrors) {
  const struct {
    const wchar_t* installer;
    DWORD exit_code;
    DWORD error;
  } cases[] = {
      {L"unknown_name_first", kArchiveUnavailable, ERROR_INVALID_DATA},
      {L"unknown_name_after_archive", kSetupUnavailable, ERROR_INVALID_DATA},
      {L"two_archives_one_type", kArchiveUnavailable, ERROR_TOO_MANY_NAMES},
      {L"two_archives_two_types", kSetupUnavailable, ERROR_TOO_MANY_NAMES},
      {L"long_name", kSetupUnavailable, ERROR_FILENAME_EXCED_RANGE},
      {L"no_archive", kArchiveUnavailable, ERROR_FILE_NOT_FOUND},
      {L"no_setup", kSetupUnavailable, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    // payload_ is reset because the fixture is reused across cases and a previous case's paths
    // would otherwise remain.
    payload_ = {};
    const ExitResult result = Unpack(c.installer, dir.path() + L"\\");
    EXPECT_EQ(result.exit_code, c.exit_code) << testing::PrintToString(std::wstring(c.installer));
    EXPECT_EQ(result.windows_error, c.error) << testing::PrintToString(std::wstring(c.installer));
    EXPECT_TRUE(FilesIn(dir.path()).empty()) << "nothing is written before both slots are known";
  }
}

// The archive is written before the cabinet setup is expanded, so its file and path survive the
// failed expansion.
TEST_F(UnpackPayloadTest, SpanningCabinetFailsAfterTheArchiveWasWritten) {
  for (const wchar_t* installer : {L"spanning_cabinet", L"spanning_readonly_cabinet"}) {
    ScopedTempDir dir;
    payload_ = {};
    const ExitResult result = Unpack(installer, dir.path() + L"\\");
    EXPECT_EQ(result.exit_code, kSetupUnavailable) << testing::PrintToString(std::wstring(installer));
    // The archive is left for the flow's cleanup, which knows its path; no cut-short setup.exe
    // is left for anyone who keeps the work directory.
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::wstring>{L"OSTREL.PACKED.7Z"})
        << testing::PrintToString(std::wstring(installer));
    EXPECT_EQ(std::wstring(payload_.archive_path), dir.path() + L"\\OSTREL.PACKED.7Z");
  }
}

TEST_F(UnpackPayloadTest, PathsThatDoNotFitFail) {
  // A work directory of 251 characters that is never created. A kPathTooLong result, rather than a
  // write failure, shows the length is checked before any file is opened.
  const std::wstring deep = work_ + std::wstring(250 - work_.size(), L'd') + L"\\";
  EXPECT_EQ(Unpack(L"shipped", deep).exit_code, kPathTooLong);
  EXPECT_TRUE(FilesIn(dir_.path()).empty());
}

}  // namespace
}  // namespace installer
