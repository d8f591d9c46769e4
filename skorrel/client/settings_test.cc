/*
 * Runs Settings against a real file in a per-test temporary directory. It covers creating a
 * missing file, keeping or replacing existing contents case by case, and repairing damage that
 * appears after opening. It also covers writes seen across instances, writes stopped partway
 * through SetSettingsWriteStepsBeforeCutForTesting, use before OpenSettings, paths that cannot be
 * made, and child processes creating the file at once. Most checks read the raw bytes with
 * ReadFileToString as well as going through the getters.
 */
#include "skorrel/client/settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "testing/temp_dir.h"
#include "testing/test_process.h"

namespace skorrel {
namespace {

using testing_support::ReadFileToString;
using testing_support::WriteStringToFile;

// The record's raw bytes as they sit in the file, all 40 of them.
std::string Bytes(const Settings::Data& data) {
  return std::string(reinterpret_cast<const char*>(&data), sizeof(data));
}

// A record DecodeData accepts, with uploads on, a non-zero time and a fixed id, so a test can tell
// it from the fresh data Repair writes: uploads off, time 0 and a new id.
Settings::Data ValidData() {
  Settings::Data data = {};
  data.magic = Settings::kMagic;
  data.version = Settings::kVersion;
  data.options = Settings::kUploadsEnabled;
  data.last_upload_attempt_time = 1234567;
  data.client_id.InitializeFromString(std::string_view("00112233-4455-4677-8899-aabbccddeeff"));
  return data;
}

class SettingsTest : public testing::Test {
 protected:
  // Each test gets its own temp_, so the path starts out missing every time.
  std::wstring Path() const { return temp_.Append(L"settings.dat"); }
  bool Open() { return settings_.OpenSettings(base::FilePath(Path())); }

  testing_support::ScopedTempDir temp_;
  Settings settings_;
};

TEST_F(SettingsTest, MissingFileIsCreatedWithANewIdentityAndUploadsOff) {
  ASSERT_TRUE(Open());
  const std::string contents = ReadFileToString(Path());
  ASSERT_EQ(contents.size(), 40u);
  EXPECT_EQ(contents.substr(0, 4), "sdKS");

  bool enabled = true;
  ASSERT_TRUE(settings_.GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  int64_t last = -1;
  ASSERT_TRUE(settings_.GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 0);
  UUID id;
  ASSERT_TRUE(settings_.GetClientID(&id));
  EXPECT_NE(id, UUID());
  // The top four bits of data_3 hold the UUID version, and 4 is the randomly made kind.
  EXPECT_EQ(id.data_3 >> 12, 4);

  // Opening again keeps the identity.
  Settings again;
  // A second instance goes through OpenForWriting's first-open path again, finds a sound record
  // and keeps it.
  ASSERT_TRUE(again.OpenSettings(base::FilePath(Path())));
  UUID same;
  ASSERT_TRUE(again.GetClientID(&same));
  EXPECT_EQ(same, id);
}

TEST_F(SettingsTest, DamagedOrForeignFilesAreReplacedAndSoundOnesKept) {
  const Settings::Data valid = ValidData();
  Settings::Data version_2 = valid;
  version_2.version = 2;
  Settings::Data foreign = valid;
  foreign.magic = 0x12345678;
  // "41 bytes" is kept because DecodeData reads only the leading 40 bytes. "39 bytes" and "empty"
  // fail its size check, while "version 2" and "foreign" fail its version and magic checks.
  struct Case {
    const char* what;
    std::string contents;
    bool kept;
  } cases[] = {
      {"valid", Bytes(valid), true},
      {"41 bytes", Bytes(valid) + "x", true},
      {"39 bytes", Bytes(valid).substr(0, 39), false},
      {"empty", "", false},
      {"version 2", Bytes(version_2), false},
      {"foreign", Bytes(foreign), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round replaces the whole file, so the previous case's repair cannot carry over.
    ASSERT_TRUE(WriteStringToFile(Path(), c.contents));
    Settings settings;
    ASSERT_TRUE(settings.OpenSettings(base::FilePath(Path())));
    UUID id;
    bool enabled = false;
    int64_t last = 0;
    ASSERT_TRUE(settings.GetClientID(&id));
    ASSERT_TRUE(settings.GetUploadsEnabled(&enabled));
    ASSERT_TRUE(settings.GetLastUploadAttemptTime(&last));
    if (c.kept) {
      EXPECT_EQ(id, valid.client_id);
      EXPECT_TRUE(enabled);
      EXPECT_EQ(last, 1234567);
      EXPECT_EQ(ReadFileToString(Path()), c.contents);  // opening does not rewrite a sound file
    } else {
      EXPECT_NE(id, valid.client_id);
      EXPECT_FALSE(enabled);
      EXPECT_EQ(last, 0);
      const std::string contents = ReadFileToString(Path());
      ASSERT_EQ(contents.size(), 40u);
      // Bytes 4 to 7 hold the version field, and a repaired file carries kVersion, 1, as a
      // little-endian uint32.
      EXPECT_EQ(contents.substr(4, 4), std::string("\x01\0\0\0", 4));
    }
  }
}

TEST_F(SettingsTest, DamageAfterOpeningIsRepairedByTheNextRead) {
  ASSERT_TRUE(Open());
  UUID before;
  ASSERT_TRUE(settings_.GetClientID(&before));
  // settings_ stays open. Its next read fails in ReadData, so OpenForReading falls back to
  // RepairWithoutHandle, which writes a new id.
  ASSERT_TRUE(WriteStringToFile(Path(), "junk"));
  UUID after;
  ASSERT_TRUE(settings_.GetClientID(&after));
  EXPECT_NE(after, before);
  EXPECT_EQ(ReadFileToString(Path()).size(), 40u);

  // A file removed behind the database's back comes back the same way.
  ASSERT_TRUE(::DeleteFileW(Path().c_str()));
  // After deletion OpenFileForRead fails, and RepairWithoutHandle creates the file again with
  // uploads off.
  bool enabled = true;
  ASSERT_TRUE(settings_.GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
}

TEST_F(SettingsTest, WritesAreSeenByOtherInstancesAndAlwaysLeaveFortyBytes) {
  // 48 bytes: the 40 of the record plus 8 of "trailing". OpenSettings keeps them as they are, and
  // the first write truncates the file to 40.
  ASSERT_TRUE(WriteStringToFile(Path(), Bytes(ValidData()) + "trailing"));
  ASSERT_TRUE(Open());
  ASSERT_TRUE(settings_.StoreLastAttemptTime(987654321));
  EXPECT_EQ(ReadFileToString(Path()).size(), 40u);
  ASSERT_TRUE(settings_.SetUploadsEnabled(false));

  Settings other;
  ASSERT_TRUE(other.OpenSettings(base::FilePath(Path())));
  int64_t last = 0;
  bool enabled = true;
  UUID id;
  ASSERT_TRUE(other.GetLastUploadAttemptTime(&last));
  ASSERT_TRUE(other.GetUploadsEnabled(&enabled));
  ASSERT_TRUE(other.GetClientID(&id));
  EXPECT_EQ(last, 987654321);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(id, ValidData().client_id);

  ASSERT_TRUE(other.SetUploadsEnabled(true));
  // settings_ sees the other instance's change without reopening, because every getter opens and
  // reads the file again.
  ASSERT_TRUE(settings_.GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  ASSERT_TRUE(settings_.GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 987654321);  // the consent bit alone changed
}

TEST_F(SettingsTest, AWriteCutShortKeepsTheClientIdAndConsent) {
  // One byte too many, so that the write has to cut the file as well as write it.
  const std::string original = Bytes(ValidData()) + "x";
  // cut 0 stops before the write, so the file is unchanged. cut 1 lets the write through but stops
  // before truncating, leaving the new record plus the trailing "x". cut 2 lets both steps finish.
  for (int cut = 0; cut < 3; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(WriteStringToFile(Path(), original));
    Settings settings;
    ASSERT_TRUE(settings.OpenSettings(base::FilePath(Path())));
    SetSettingsWriteStepsBeforeCutForTesting(cut);
    // Its result is ignored, since a stopped write returns false.
    settings.StoreLastAttemptTime(2000000000);
    SetSettingsWriteStepsBeforeCutForTesting(-1);

    Settings reader;
    ASSERT_TRUE(reader.OpenSettings(base::FilePath(Path())));
    UUID id;
    bool enabled = false;
    int64_t last = 0;
    ASSERT_TRUE(reader.GetClientID(&id));
    ASSERT_TRUE(reader.GetUploadsEnabled(&enabled));
    ASSERT_TRUE(reader.GetLastUploadAttemptTime(&last));
    EXPECT_EQ(id, ValidData().client_id);
    EXPECT_TRUE(enabled);
    // cut 0 leaves 1234567, while cut 1 and cut 2 leave 2000000000. Either way the id and the
    // consent bit come through.
    EXPECT_TRUE(last == 1234567 || last == 2000000000) << last;
    if (cut == 2) {
      EXPECT_EQ(ReadFileToString(Path()).size(), 40u);  // every step went through
    }
  }
}

TEST_F(SettingsTest, ReadsBeforeOpeningFail) {
  bool enabled;
  UUID id;
  EXPECT_FALSE(settings_.GetUploadsEnabled(&enabled));
  EXPECT_FALSE(settings_.GetClientID(&id));
  // OpenForReading returns on the state check before touching the disk, so no file appears.
  EXPECT_EQ(::GetFileAttributesW(Path().c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(SettingsTest, OpeningFailsWhenTheFileCannotBeMade) {
  Settings settings;
  // The parent directory does not exist, so the file cannot be created.
  EXPECT_FALSE(settings.OpenSettings(base::FilePath(temp_.Append(L"missing\\settings.dat"))));
  // A directory now occupies the file's own path.
  ASSERT_TRUE(::CreateDirectoryW(Path().c_str(), nullptr));
  EXPECT_FALSE(Open());
}

TEST_F(SettingsTest, ProcessesCreatingTheFileAtOnceAgreeOnOneClientId) {
  constexpr int kChildren = 4;
  // The process id in the name keeps concurrent test runs from sharing one event.
  const std::wstring event_name = L"settings_start_" + std::to_wstring(::GetCurrentProcessId());
  // The event is manual-reset and starts unsignaled, so a single SetEvent releases every child
  // waiting on it.
  base::win::ScopedHandle start(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(start.is_valid());
  std::vector<testing_support::ChildProcess> children(kChildren);
  std::vector<std::wstring> outputs;
  for (int i = 0; i < kChildren; ++i) {
    outputs.push_back(temp_.Append(L"child" + std::to_wstring(i) + L".txt"));
    testing_support::LaunchOptions options;
    options.stderr_path = outputs.back();
    ASSERT_TRUE(children[i].Start(L"\"" + testing_support::BinPath(L"settings_open_child.exe") + L"\" \"" + Path() +
                                      L"\" " + event_name,
                                  options));
  }
  ::SetEvent(start.get());
  std::set<std::string> ids;
  for (int i = 0; i < kChildren; ++i) {
    const auto code = children[i].Wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0u);
    ids.insert(ReadFileToString(outputs[i]));
  }
  // All children report one id, so exactly one creation's record survived and the rest read it.
  EXPECT_EQ(ids.size(), 1u);
  ASSERT_TRUE(Open());
  UUID id;
  ASSERT_TRUE(settings_.GetClientID(&id));
  // That id is also the one left on disk.
  EXPECT_EQ(*ids.begin(), id.ToString());
}

}  // namespace
}  // namespace skorrel
