/*
 * Tests for the Win32 file primitives, run against files in a fresh temporary directory per test.
 * Each test creates files with the test helpers, calls the functions, then checks results or file
 * contents. The tests cover write-mode dispositions, locks held through separate handles, seek and
 * read positions, directory listing and sizes, last-write times, and ScopedFileRemover.
 */
#include "skorrel/util/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::ReadFileToString;
using testing_support::WriteStringToFile;

class FileIOTest : public testing::Test {
 protected:
  // Every name is placed under the fixture's temporary directory.
  FilePath Path(const std::wstring& name) const { return FilePath(temp_.Append(name)); }
  testing_support::ScopedTempDir temp_;
};

// Each case either pre-creates "oldold" or leaves the path missing, opens the file with the given
// mode, and writes "new" at offset 0. Reuse modes overwrite only the first three bytes, giving
// "newold". Truncation gives "new". A refused open leaves "oldold", or "" when no file was made.
TEST_F(FileIOTest, WriteModesDecideWhatHappensToExistingAndMissingFiles) {
  struct Case {
    FileWriteMode mode;
    bool exists;
    bool opens;
    const char* contents_after;  // after writing "new" at the start
  } cases[] = {
      {FileWriteMode::kReuseOnly, true, true, "newold"},         {FileWriteMode::kReuseOnly, false, false, ""},
      {FileWriteMode::kReuseOrCreate, true, true, "newold"},     {FileWriteMode::kReuseOrCreate, false, true, "new"},
      {FileWriteMode::kTruncateOrCreate, true, true, "new"},     {FileWriteMode::kTruncateOrCreate, false, true, "new"},
      {FileWriteMode::kCreateOrFail, true, false, "oldold"},     {FileWriteMode::kCreateOrFail, false, true, "new"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    // The counter names each case's file so that no case sees another's leftovers.
    const FilePath path = Path(L"f" + std::to_wstring(i++));
    if (c.exists) {
      ASSERT_TRUE(WriteStringToFile(path.value(), "oldold"));
    }
    ScopedHandle file = OpenFileForWrite(path, c.mode);
    EXPECT_EQ(file.is_valid(), c.opens);
    if (file.is_valid()) {
      EXPECT_TRUE(WriteFileFully(file.get(), "new", 3));
    }
    // Closing first ensures the write is visible to the reading helper.
    file.Close();
    EXPECT_EQ(ReadFileToString(path.value()), c.contents_after);
  }
}

// Locks belong to handles, so two handles in one process conflict just as two processes would.
TEST_F(FileIOTest, ExclusiveLocksExcludeAndSharedLocksShare) {
  const FilePath path = Path(L"locked");
  ASSERT_TRUE(WriteStringToFile(path.value(), "x"));
  ScopedHandle a = OpenFileForReadAndWrite(path, FileWriteMode::kReuseOnly);
  ScopedHandle b = OpenFileForReadAndWrite(path, FileWriteMode::kReuseOnly);
  ASSERT_TRUE(a.is_valid() && b.is_valid());

  ASSERT_EQ(LockWholeFile(a.get(), FileLocking::kExclusive, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kSuccess);
  // While a holds an exclusive lock, b's shared and exclusive requests are both refused. They
  // report kWouldBlock because they are non-blocking.
  EXPECT_EQ(LockWholeFile(b.get(), FileLocking::kShared, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kWouldBlock);
  EXPECT_EQ(LockWholeFile(b.get(), FileLocking::kExclusive, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kWouldBlock);
  ASSERT_TRUE(UnlockWholeFile(a.get()));

  // Shared locks coexist: a and b both hold one, and a third handle's exclusive request is
  // refused.
  ASSERT_EQ(LockWholeFile(a.get(), FileLocking::kShared, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kSuccess);
  EXPECT_EQ(LockWholeFile(b.get(), FileLocking::kShared, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kSuccess);
  ScopedHandle c = OpenFileForReadAndWrite(path, FileWriteMode::kReuseOnly);
  EXPECT_EQ(LockWholeFile(c.get(), FileLocking::kExclusive, FileLockingBlocking::kNonBlocking),
            FileLockingResult::kWouldBlock);
  EXPECT_TRUE(UnlockWholeFile(a.get()));
  EXPECT_TRUE(UnlockWholeFile(b.get()));
  // A blocking request is used here, so this would hang if a or b still held their locks.
  EXPECT_EQ(LockWholeFile(c.get(), FileLocking::kExclusive, FileLockingBlocking::kBlocking),
            FileLockingResult::kSuccess);
  EXPECT_FALSE(UnlockWholeFile(a.get()));  // not held
}

// The trace runs over "0123456789". Seek to 4, read "456", and the position is 7. Asking for 4
// fails since only 3 bytes remain. Seek to 2 before the end gives 8, and reading up to 16 yields
// 2. Seeking to -1 fails.
TEST_F(FileIOTest, ReadsSeeksAndEmptying) {
  const FilePath path = Path(L"data");
  ASSERT_TRUE(WriteStringToFile(path.value(), "0123456789"));
  ScopedHandle file = OpenFileForReadAndWrite(path, FileWriteMode::kReuseOnly);
  char buffer[16];
  EXPECT_EQ(SeekFile(file.get(), 4, FileSeekWhence::kBegin), 4);
  ASSERT_TRUE(ReadFileExactly(file.get(), buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "456");
  EXPECT_EQ(SeekFile(file.get(), 0, FileSeekWhence::kCurrent), 7);
  EXPECT_FALSE(ReadFileExactly(file.get(), buffer, 4));  // only 3 left
  EXPECT_EQ(SeekFile(file.get(), -2, FileSeekWhence::kEnd), 8);
  EXPECT_EQ(ReadFileUpTo(file.get(), buffer, sizeof(buffer)), 2);
  EXPECT_EQ(SeekFile(file.get(), -1, FileSeekWhence::kBegin), -1);
  EXPECT_EQ(FileSizeByHandle(file.get()), 10);
  // After emptying, the size reads 0 both through the handle and by path.
  ASSERT_TRUE(EmptyFile(file.get()));
  EXPECT_EQ(FileSizeByHandle(file.get()), 0);
  EXPECT_EQ(FileSizeAt(path), 0);
}

TEST_F(FileIOTest, DirectoryListingSizesAndKinds) {
  const FilePath dir = Path(L"tree");
  ASSERT_TRUE(::CreateDirectoryW(dir.value().c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(dir.Append(L"sub").value().c_str(), nullptr));
  ASSERT_TRUE(WriteStringToFile(dir.Append(L"a").value(), "12345"));
  ASSERT_TRUE(WriteStringToFile(dir.Append(L"sub").Append(L"b").value(), "123"));

  // The listing is not recursive and its order is unspecified, hence the sort. It shows only a and
  // sub.
  auto entries = ListDirectory(dir);
  ASSERT_TRUE(entries);
  std::vector<std::wstring> names;
  for (const auto& entry : *entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"sub"}));
  EXPECT_EQ(DirectorySize(dir), 8u);
  EXPECT_EQ(DirectorySize(Path(L"missing")), 0u);
  EXPECT_FALSE(ListDirectory(Path(L"missing"), false));
  // Listing a regular file yields nullopt, just as a missing path does.
  EXPECT_FALSE(ListDirectory(dir.Append(L"a"), false));  // a file is not a directory

  EXPECT_TRUE(IsRegularFile(dir.Append(L"a")));
  EXPECT_FALSE(IsDirectory(dir.Append(L"a")));
  EXPECT_TRUE(IsDirectory(dir.Append(L"sub")));
  EXPECT_FALSE(IsRegularFile(dir.Append(L"sub")));
  EXPECT_FALSE(IsRegularFile(Path(L"missing")));
  EXPECT_FALSE(PathExists(Path(L"missing")));

  // A directory must be emptied before removal, and RemoveFileAt refuses to delete a directory.
  EXPECT_FALSE(RemoveEmptyDirectory(dir.Append(L"sub")));  // not empty
  EXPECT_TRUE(RemoveFileAt(dir.Append(L"sub").Append(L"b")));
  EXPECT_TRUE(RemoveEmptyDirectory(dir.Append(L"sub")));
  EXPECT_FALSE(RemoveFileAt(dir.Append(L"sub")));
}

TEST_F(FileIOTest, ALargeDirectoryIsListedWhole) {
  // Long names, as report files have, so the entries fill several of the listing's batches.
  const FilePath dir = Path(L"many");
  ASSERT_TRUE(::CreateDirectoryW(dir.value().c_str(), nullptr));
  // Each name is at least 41 characters, which is 82 bytes. 900 of them need more than 73,000
  // bytes for names alone, so one 64 KiB batch cannot hold them.
  constexpr size_t kFiles = 900;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::wstring name = std::wstring(36, L'n') + std::to_wstring(i) + L".dmp";
    ASSERT_TRUE(WriteStringToFile(dir.Append(name).value(), std::string(i % 7, 'x')));
  }
  auto entries = ListDirectory(dir);
  ASSERT_TRUE(entries);
  std::set<std::wstring> names;
  uint64_t total = 0;
  for (const DirectoryEntry& entry : *entries) {
    names.insert(entry.name);
    total += entry.size;
  }
  // The set catches names returned twice, and the entry count catches extra records.
  EXPECT_EQ(names.size(), kFiles);
  EXPECT_EQ(entries->size(), kFiles);
  uint64_t expected = 0;
  // Sizes cycle 0 to 6. That is 128 full cycles of 21 bytes (2,688) plus 0+1+2+3 for the last four
  // files, so 2,694.
  for (size_t i = 0; i < kFiles; ++i) expected += i % 7;
  EXPECT_EQ(total, expected);
}

TEST_F(FileIOTest, LastWriteTimeIsInSecondsSince1970) {
  const FilePath path = Path(L"dated");
  ASSERT_TRUE(WriteStringToFile(path.value(), "x"));
  // FILE_WRITE_ATTRIBUTES is enough access for SetFileTime.
  ScopedHandle file(::CreateFileW(path.value().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  const FILETIME time = UnixSecondsToFileTime(1700000000);
  // The null pointers leave the creation and access times untouched, so only the last-write time
  // is set.
  ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &time));
  file.Close();
  EXPECT_EQ(LastWriteTime(path), 1700000000);
  EXPECT_FALSE(LastWriteTime(Path(L"missing")));
  auto entries = ListDirectory(FilePath(temp_.path()));
  ASSERT_TRUE(entries);
  // The temporary directory holds only this file, so the listing has exactly one entry.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].last_write_time, 1700000000);
}

TEST_F(FileIOTest, RemoverDeletesUnlessReleased) {
  const FilePath kept = Path(L"kept");
  const FilePath dropped = Path(L"dropped");
  ASSERT_TRUE(WriteStringToFile(kept.value(), "k"));
  ASSERT_TRUE(WriteStringToFile(dropped.value(), "d"));
  {
    ScopedFileRemover keep(kept);
    ScopedFileRemover drop(dropped);
    // Release clears the stored path, so only the remover named drop deletes at the end of scope.
    keep.Release();
  }
  EXPECT_TRUE(PathExists(kept));
  EXPECT_FALSE(PathExists(dropped));
}

}  // namespace
}  // namespace skorrel
