#include "sandbox/win/src/service_handlers.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/file_system_calls.h"
#include "sandbox/win/src/policy_rules.h"
#include "sandbox/win/src/sandbox_policy_base.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

constexpr uint32_t kAccessDenied = 0xC0000022;
constexpr uint32_t kNameNotFound = 0xC0000034;
constexpr uint32_t kInvalidParameter = 0xC000000D;
constexpr ULONG kFileOpenReparsePoint = 0x200000;
constexpr ULONG kFileCompleteIfOplocked = 0x100;
constexpr ULONG kFileDeleteOnClose = 0x1000;
constexpr ULONG kFileOverwriteIf = 5;
constexpr uint64_t kFileCreated = 2;
constexpr int kFileDispositionClass = 13;
constexpr int kFileRenameClass = 10;

// A file system as Windows shows it to the broker: each name leads to an object with a final
// name, a type and attributes. Every call that reaches it is recorded with what it was given.
class FakeFileSystem final : public FileSystemCalls {
 public:
  struct Object {
    std::wstring final_name;
    DWORD type = FILE_TYPE_DISK;
    uint32_t attributes = FILE_ATTRIBUTE_NORMAL;
    bool created = false;  // the open creates it
  };
  struct Open {
    std::wstring name;  // as reached: the root's name and the relative name
    ULONG attributes;
    bool anonymous;
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
  };
  struct SetCall {
    HANDLE file;
    int information_class;
    std::vector<uint8_t> bytes;
    std::wstring root_name;  // a rename's root folder, as the fake knows it
  };

  void Add(const std::wstring& name, Object object) { objects_[name] = std::move(object); }

  // A handle of this process that the fake knows as `object`.
  HANDLE Adopt(const Object& object) { return Remember(object, L""); }

  NTSTATUS CreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* object, IO_STATUS_BLOCK* io, ULONG,
                      ULONG, ULONG disposition, ULONG options) override {
    std::wstring name(object->ObjectName->Buffer, object->ObjectName->Length / 2);
    if (object->RootDirectory) {
      const auto root = handles_.find(Key(object->RootDirectory));
      if (root == handles_.end()) return static_cast<NTSTATUS>(0xC0000008);
      std::wstring folder = root->second.second;
      if (folder.back() != L'\\') folder.push_back(L'\\');
      name = folder + name;
    }
    const auto* quality = static_cast<const SECURITY_QUALITY_OF_SERVICE*>(object->SecurityQualityOfService);
    opens.push_back({name, object->Attributes, quality && quality->ImpersonationLevel == SecurityAnonymous, access,
                     disposition, options});
    const auto found = objects_.find(name);
    if (found == objects_.end()) return static_cast<NTSTATUS>(kNameNotFound);
    *file = Remember(found->second, name);
    io->Status = 0;
    io->Information = found->second.created ? kFileCreated : 1;
    return 0;
  }

  DWORD FileType(HANDLE file) override {
    const auto known = handles_.find(Key(file));
    return known == handles_.end() ? ::GetFileType(file) : known->second.first.type;
  }
  bool FinalName(HANDLE file, std::wstring* name) override {
    ++final_name_queries;
    const auto known = handles_.find(Key(file));
    if (known == handles_.end()) return false;
    *name = known->second.first.final_name;
    return true;
  }
  bool ObjectName(HANDLE file, std::wstring* name) override {
    ++object_name_queries;
    return FinalName(file, name);
  }
  bool DriveOfDevice(std::wstring_view device, std::wstring* drive) override {
    const auto found = drives.find(std::wstring(device));
    if (found == drives.end()) return false;
    *drive = found->second;
    return true;
  }
  bool Attributes(HANDLE file, uint32_t* attributes) override {
    const auto known = handles_.find(Key(file));
    if (known == handles_.end()) return false;
    *attributes = known->second.first.attributes;
    return true;
  }
  NTSTATUS QueryInformation(HANDLE, IO_STATUS_BLOCK*, void* buffer, ULONG size, FILE_INFORMATION_CLASS) override {
    std::memset(buffer, 0x5A, size);
    return 0;
  }
  NTSTATUS SetInformation(HANDLE file, IO_STATUS_BLOCK*, void* buffer, ULONG size,
                          FILE_INFORMATION_CLASS information_class) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::wstring root_name;
    if (information_class == kFileRenameClass && size >= 16) {
      HANDLE root = nullptr;
      std::memcpy(&root, bytes + 8, sizeof(root));
      if (root) root_name = OpenedName(root);
    }
    sets.push_back({file, static_cast<int>(information_class), {bytes, bytes + size}, root_name});
    return 0;
  }

  // The name the fake knows `handle` by ("" for an adopted one).
  std::wstring OpenedName(HANDLE handle) const {
    const auto known = handles_.find(Key(handle));
    return known == handles_.end() ? L"?" : known->second.second;
  }

  std::map<std::wstring, std::wstring> drives;  // device -> drive, as Windows maps them
  std::vector<Open> opens;
  std::vector<SetCall> sets;
  int final_name_queries = 0;
  int object_name_queries = 0;

 private:
  // Handles are events named after a counter, so that a duplicate of one is known by the name
  // the system gives it.
  HANDLE Remember(const Object& object, const std::wstring& name) {
    const std::wstring event_name = L"fake-file-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                    std::to_wstring(next_++);
    HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    handles_[event_name] = {object, name};
    return handle;
  }
  // The event's name, which every duplicate of the handle shares.
  static std::wstring Key(HANDLE handle) {
    alignas(8) uint8_t buffer[1024];
    ULONG returned = 0;
    using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (query(handle, static_cast<OBJECT_INFORMATION_CLASS>(1), buffer, sizeof(buffer), &returned) < 0) return {};
    const auto* counted = reinterpret_cast<const UNICODE_STRING*>(buffer);
    if (!counted->Buffer) return {};
    const std::wstring full(counted->Buffer, counted->Length / 2);
    return full.substr(full.rfind(L'\\') + 1);
  }

  std::map<std::wstring, Object> objects_;
  std::map<std::wstring, std::pair<Object, std::wstring>> handles_;
  int next_ = 0;
};

// The broker's file handler with rules of its own over the fake file system; calls are made as
// this process's own child.
class FileHandlerTest : public testing::Test {
 protected:
  // `patterns`: (pattern, semantics) rules as the main library would add them.
  void Rules(std::initializer_list<std::pair<const wchar_t*, FileSemantics>> patterns) {
    for (const auto& [pattern, semantics] : patterns) ASSERT_EQ(config_.PermitFileAccess(semantics, pattern), SBOX_ALL_OK);
    ASSERT_TRUE(config_.Freeze());
    handler_ = std::make_unique<FilesystemHandler>(config_.policy_table(), &fs_);
  }

  // Calls the handler for `tag` with `params` (the types as the channel would have decoded them).
  bool Call(IpcTag tag, std::vector<CallParam> params, CallReturn* answer) {
    CallSignature signature;
    signature.tag = static_cast<uint32_t>(tag);
    for (size_t i = 0; i < params.size(); ++i) signature.args[i] = static_cast<uint32_t>(params[i].type);
    HandlerFunction function = handler_->Find(signature);
    EXPECT_TRUE(function);
    if (!function) return false;
    CallContext context{tag, ::GetCurrentProcess(), ::GetCurrentProcessId(), answer};
    const bool handled = function(handler_.get(), &context, params);
    if (answer->handle) handed_over_.emplace_back(reinterpret_cast<HANDLE>(answer->handle));
    return handled;
  }

  static CallParam Text(const std::wstring& text) { return {ArgType::kWString, text, 0, nullptr, 0}; }
  static CallParam Number(uint64_t value) { return {ArgType::kUint32, {}, value, nullptr, 4}; }
  static CallParam Pointer(uint64_t value) { return {ArgType::kVoidPtr, {}, value, nullptr, 8}; }
  static CallParam Buffer(std::vector<uint8_t>* bytes) {
    return {ArgType::kInOutPtr, {}, 0, bytes->data(), static_cast<uint32_t>(bytes->size())};
  }

  CallReturn Open(const std::wstring& name, uint32_t attributes = OBJ_CASE_INSENSITIVE, uint32_t access = GENERIC_READ,
                  uint32_t options = 0) {
    CallReturn answer{};
    EXPECT_TRUE(Call(IpcTag::kNtOpenFile, {Text(name), Number(attributes), Number(access), Number(FILE_SHARE_READ),
                                           Number(options)},
                     &answer));
    return answer;
  }
  CallReturn Create(const std::wstring& name, uint32_t disposition, uint32_t access = GENERIC_WRITE,
                    uint32_t options = 0, uint32_t attributes = OBJ_CASE_INSENSITIVE) {
    CallReturn answer{};
    EXPECT_TRUE(Call(IpcTag::kNtCreateFile, {Text(name), Number(attributes), Number(access), Number(0),
                                             Number(FILE_SHARE_READ), Number(disposition), Number(options)},
                     &answer));
    return answer;
  }
  CallReturn Query(IpcTag tag, const std::wstring& name, uint32_t attributes = OBJ_CASE_INSENSITIVE) {
    std::vector<uint8_t> information(tag == IpcTag::kNtQueryAttributesFile ? 40 : 56);
    CallReturn answer{};
    EXPECT_TRUE(Call(tag, {Text(name), Number(attributes), Buffer(&information)}, &answer));
    return answer;
  }
  // The rename information for `new_name`, as a child sends it.
  static std::vector<uint8_t> RenameInformation(const std::wstring& new_name) {
    std::vector<uint8_t> bytes(20 + new_name.size() * 2);
    bytes[0] = 1;  // replace if exists
    const auto length = static_cast<uint32_t>(new_name.size() * 2);
    std::memcpy(bytes.data() + 16, &length, 4);
    std::memcpy(bytes.data() + 20, new_name.data(), length);
    return bytes;
  }
  CallReturn Rename(HANDLE file, const std::wstring& new_name) {
    std::vector<uint8_t> io(16);
    std::vector<uint8_t> rename = RenameInformation(new_name);
    CallReturn answer{};
    EXPECT_TRUE(Call(IpcTag::kNtSetInfoRename,
                     {Pointer(reinterpret_cast<uint64_t>(file)), Buffer(&io), Buffer(&rename),
                      Number(rename.size()), Number(kFileRenameClass)},
                     &answer));
    return answer;
  }

  FakeFileSystem::Object File(const std::wstring& final_name, uint32_t attributes = FILE_ATTRIBUTE_NORMAL) {
    return {final_name, FILE_TYPE_DISK, attributes};
  }
  FakeFileSystem::Object Folder(const std::wstring& final_name) {
    return {final_name, FILE_TYPE_DISK, FILE_ATTRIBUTE_DIRECTORY};
  }

  PolicyConfig config_;
  FakeFileSystem fs_;
  std::unique_ptr<FilesystemHandler> handler_;
  std::vector<ScopedHandle> handed_over_;
};

TEST(PipeNameTest, EverySpellingOfAPipeIsOne) {
  const struct {
    const wchar_t* name;
    bool pipe;
  } cases[] = {
      {L"\\??\\pipe\\a", true},          {L"\\??\\PIPE\\a", true},         {L"\\Device\\NamedPipe\\a", true},
      {L"\\device\\namedpipe\\a", true}, {L"\\??\\UNC\\host\\pipe\\a", true}, {L"\\??\\unc\\h\\PIPE\\a", true},
      {L"\\??\\UNC\\\\pipe\\a", false},  {L"\\??\\UNC\\host\\pipes\\a", false}, {L"\\??\\C:\\pipe\\a", false},
      {L"\\??\\pipe", false},            {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPipeName(c.name), c.pipe) << c.name;
}

TEST(RuleFormTest, FinalPathsAndPipeNamesTakeTheRulesForm) {
  const struct {
    const wchar_t* given;
    const wchar_t* rule_form;
  } paths[] = {
      {L"\\\\?\\C:\\dir\\x", L"\\??\\C:\\dir\\x"},
      {L"\\\\?\\z:\\", L"\\??\\z:\\"},
      {L"\\\\?\\UNC\\server\\share\\x", L"\\??\\UNC\\server\\share\\x"},
      // Forms no rule is written in.
      {L"\\\\?\\Volume{3a2c6b4e-0000-0000-0000-100000000000}\\x", L""},
      {L"\\Device\\HarddiskVolume3\\dir\\x", L""},
      {L"C:\\dir\\x", L""},
      {L"\\\\?\\C:", L""},
      {L"\\\\?\\1:\\x", L""},
  };
  for (const auto& c : paths) EXPECT_EQ(RuleFormOfFinalPath(c.given), c.rule_form) << c.given;
  // An object's name as Windows gives it (device forms) and as Wine does (a drive's).
  FakeFileSystem fs;
  fs.drives[L"\\Device\\HarddiskVolume3"] = L"C:";
  const struct {
    const wchar_t* object_name;
    const wchar_t* rule_form;
  } objects[] = {
      {L"\\Device\\HarddiskVolume3\\dir\\x", L"\\??\\C:\\dir\\x"},
      {L"\\Device\\HarddiskVolume3", L""},
      {L"\\Device\\Mup\\server\\share\\x", L"\\??\\UNC\\server\\share\\x"},
      {L"\\Device\\NamedPipe\\p", L"\\??\\pipe\\p"},
      {L"\\??\\C:\\users\\x", L"\\??\\C:\\users\\x"},
      {L"\\??\\unix\\etc\\x", L""},
      {L"\\Device\\HarddiskVolume9\\x", L""},
      {L"\\Device\\Null", L""},
      {L"\\??\\Volume{3a2c6b4e-0000-0000-0000-100000000000}\\x", L""},
  };
  for (const auto& c : objects) EXPECT_EQ(RuleFormOfObjectName(&fs, c.object_name), c.rule_form) << c.object_name;
  EXPECT_EQ(RuleFormOfPipeObjectName(L"\\Device\\NamedPipe\\skorrel_1"), L"\\??\\pipe\\skorrel_1");
  EXPECT_EQ(RuleFormOfPipeObjectName(L"\\Device\\NamedPipe\\"), L"");
  EXPECT_EQ(RuleFormOfPipeObjectName(L"\\Device\\Mup\\host\\pipe\\x"), L"");
}

// Whatever the spelling and whatever the child asked for: only case-insensitivity of its
// attributes reaches the system, always with the anonymous level, never following a reparse
// point and never waiting on an oplock.
TEST_F(FileHandlerTest, EveryOpenCarriesOnlyCaseInsensitivityAndTheAnonymousLevel) {
  // A pattern that starts with a wildcard matches every spelling.
  Rules({{L"\\*\\p", FileSemantics::kAllowAny}});
  fs_.Add(L"\\??\\pipe\\p", {L"\\??\\pipe\\p", FILE_TYPE_PIPE});
  fs_.Add(L"\\Device\\NamedPipe\\p", {L"\\??\\pipe\\p", FILE_TYPE_PIPE});
  fs_.Add(L"\\??\\UNC\\host\\pipe\\p", {L"\\??\\UNC\\host\\pipe\\p", FILE_TYPE_PIPE});
  fs_.Add(L"\\??\\C:\\allowed", Folder(L"\\??\\C:\\allowed"));
  fs_.Add(L"\\??\\C:\\allowed\\p", File(L"\\??\\C:\\allowed\\p"));
  const uint32_t hostile = OBJ_INHERIT | OBJ_PERMANENT | OBJ_EXCLUSIVE | OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE;
  for (const wchar_t* name :
       {L"\\??\\pipe\\p", L"\\Device\\NamedPipe\\p", L"\\??\\UNC\\host\\pipe\\p", L"\\??\\C:\\allowed\\p"}) {
    SCOPED_TRACE(testing::Message() << name);
    fs_.opens.clear();
    EXPECT_EQ(Open(name, hostile).status, 0u);
    EXPECT_EQ(Create(name, FILE_OPEN_IF, GENERIC_WRITE, 0, hostile).status, 0u);
    EXPECT_EQ(Query(IpcTag::kNtQueryAttributesFile, name, hostile).status, 0u);
    EXPECT_EQ(Query(IpcTag::kNtQueryFullAttributesFile, name, hostile).status, 0u);
    const size_t hostile_opens = fs_.opens.size();
    ASSERT_GE(hostile_opens, 4u);
    // A child that asks for inheritance only.
    EXPECT_EQ(Open(name, OBJ_INHERIT).status, 0u);
    ASSERT_GT(fs_.opens.size(), hostile_opens);
    for (size_t i = 0; i < fs_.opens.size(); ++i) {
      const FakeFileSystem::Open& open = fs_.opens[i];
      SCOPED_TRACE(testing::Message() << open.name << " #" << i);
      EXPECT_TRUE(open.anonymous);
      EXPECT_EQ(open.options & (kFileOpenReparsePoint | kFileCompleteIfOplocked),
                kFileOpenReparsePoint | kFileCompleteIfOplocked);
      EXPECT_EQ(open.attributes, i < hostile_opens ? static_cast<ULONG>(OBJ_CASE_INSENSITIVE) : 0u);
    }
  }
}

// What the system reports for the handle decides: a link inside an allowed folder that leads
// out of it is refused with the broker's own status, and nothing is handed over.
TEST_F(FileHandlerTest, AnObjectReachedOutsideTheRuleIsRefusedByItsFinalName) {
  Rules({{L"C:\\allowed\\*", FileSemantics::kAllowAny}});
  fs_.Add(L"\\??\\C:\\allowed", Folder(L"\\??\\C:\\allowed"));
  fs_.Add(L"\\??\\C:\\allowed\\ok", File(L"\\??\\C:\\allowed\\ok"));
  fs_.Add(L"\\??\\C:\\allowed\\file_link", File(L"\\??\\C:\\secret.txt"));
  fs_.Add(L"\\??\\C:\\allowed\\junction", File(L"\\??\\C:\\allowed\\junction", FILE_ATTRIBUTE_REPARSE_POINT));
  // A folder on the way that leads out: its own final name gives it away.
  fs_.Add(L"\\??\\C:\\allowed\\folder_link", Folder(L"\\??\\C:\\secretdir"));
  fs_.Add(L"\\??\\C:\\allowed\\folder_link\\x", File(L"\\??\\C:\\secretdir\\x"));

  const CallReturn ok = Open(L"\\??\\C:\\allowed\\ok");
  EXPECT_EQ(ok.status, 0u);
  EXPECT_NE(ok.handle, 0u);
  for (const wchar_t* name :
       {L"\\??\\C:\\allowed\\file_link", L"\\??\\C:\\allowed\\junction", L"\\??\\C:\\allowed\\folder_link\\x"}) {
    SCOPED_TRACE(testing::Message() << name);
    const CallReturn open = Open(name);
    EXPECT_EQ(open.status, kAccessDenied);
    EXPECT_EQ(open.handle, 0u);
    const CallReturn create = Create(name, FILE_OPEN_IF);
    EXPECT_EQ(create.status, kAccessDenied);
    EXPECT_EQ(create.handle, 0u);
    EXPECT_EQ(Query(IpcTag::kNtQueryAttributesFile, name).status, kAccessDenied);
    EXPECT_EQ(Query(IpcTag::kNtQueryFullAttributesFile, name).status, kAccessDenied);
  }
  // A create through a folder that leads out never reaches the file itself.
  fs_.opens.clear();
  EXPECT_EQ(Create(L"\\??\\C:\\allowed\\folder_link\\x", FILE_OPEN_IF).status, kAccessDenied);
  for (const FakeFileSystem::Open& open : fs_.opens) EXPECT_NE(open.name, L"\\??\\C:\\allowed\\folder_link\\x");
}

// On Windows a folder's handle is named in the device form, so a child's name relative to a
// folder reaches the broker as \Device\HarddiskVolumeN\...: it is judged and opened as the
// drive's name.
TEST_F(FileHandlerTest, ANameInTheDeviceFormIsJudgedAsItsDrivesName) {
  Rules({{L"C:\\allowed\\*", FileSemantics::kAllowReadonly}});
  fs_.drives[L"\\Device\\HarddiskVolume3"] = L"C:";
  fs_.Add(L"\\??\\C:\\allowed", Folder(L"\\??\\C:\\allowed"));
  fs_.Add(L"\\??\\C:\\allowed\\f", File(L"\\??\\C:\\allowed\\f"));
  fs_.Add(L"\\??\\C:\\other", Folder(L"\\??\\C:\\other"));
  fs_.Add(L"\\??\\C:\\other\\f", File(L"\\??\\C:\\other\\f"));

  const CallReturn answer = Open(L"\\Device\\HarddiskVolume3\\allowed\\f");
  EXPECT_EQ(answer.status, 0u);
  EXPECT_NE(answer.handle, 0u);
  ASSERT_FALSE(fs_.opens.empty());
  EXPECT_EQ(fs_.opens[0].name, L"\\??\\C:\\allowed\\f");
  EXPECT_EQ(Query(IpcTag::kNtQueryAttributesFile, L"\\Device\\HarddiskVolume3\\allowed\\f").status, 0u);
  EXPECT_EQ(Open(L"\\Device\\HarddiskVolume3\\other\\f").status, kAccessDenied);
  // A device no drive maps stays what it was, and no rule is written for it.
  EXPECT_EQ(Open(L"\\Device\\HarddiskVolume9\\allowed\\f").status, kAccessDenied);
}

// The object is opened from the checked folder's handle by its last component, so a link the
// child puts on the way after the check cannot redirect it.
TEST_F(FileHandlerTest, TheObjectIsOpenedFromTheCheckedFolder) {
  Rules({{L"C:\\allowed\\*", FileSemantics::kAllowAny}});
  fs_.Add(L"\\??\\C:\\allowed", Folder(L"\\??\\C:\\allowed"));
  fs_.Add(L"\\??\\C:\\allowed\\new", {L"\\??\\C:\\allowed\\new", FILE_TYPE_DISK, FILE_ATTRIBUTE_NORMAL, true});
  const CallReturn answer = Create(L"\\??\\C:\\allowed\\new", FILE_CREATE);
  EXPECT_EQ(answer.status, 0u);
  EXPECT_EQ(answer.extended[0], kFileCreated);
  ASSERT_EQ(fs_.opens.size(), 2u);
  EXPECT_EQ(fs_.opens[0].name, L"\\??\\C:\\allowed");
  EXPECT_EQ(fs_.opens[0].options & FILE_DIRECTORY_FILE, static_cast<ULONG>(FILE_DIRECTORY_FILE));
  EXPECT_EQ(fs_.opens[1].name, L"\\??\\C:\\allowed\\new");
  EXPECT_EQ(fs_.opens[1].disposition, static_cast<ULONG>(FILE_CREATE));
}

// A file the broker created where the child raced a link in is removed again.
TEST_F(FileHandlerTest, AFileCreatedOutsideTheRuleIsRemovedAndRefused) {
  Rules({{L"C:\\allowed\\*", FileSemantics::kAllowAny}});
  fs_.Add(L"\\??\\C:\\allowed", Folder(L"\\??\\C:\\allowed"));
  fs_.Add(L"\\??\\C:\\allowed\\raced", {L"\\??\\C:\\elsewhere\\raced", FILE_TYPE_DISK, FILE_ATTRIBUTE_NORMAL, true});
  const CallReturn answer = Create(L"\\??\\C:\\allowed\\raced", FILE_CREATE);
  EXPECT_EQ(answer.status, kAccessDenied);
  EXPECT_EQ(answer.handle, 0u);
  ASSERT_EQ(fs_.sets.size(), 1u);
  EXPECT_EQ(fs_.sets[0].information_class, kFileDispositionClass);
  EXPECT_EQ(fs_.sets[0].bytes, std::vector<uint8_t>{1});
}

// An overwrite acts inside the open: what it would overwrite is checked before.
TEST_F(FileHandlerTest, AnOverwriteThroughALinkNeverReachesTheSystem) {
  Rules({{L"C:\\allowed\\*", FileSemantics::kAllowAny}});
  fs_.Add(L"\\??\\C:\\allowed", Folder(L"\\??\\C:\\allowed"));
  fs_.Add(L"\\??\\C:\\allowed\\link", File(L"\\??\\C:\\secret.txt"));
  for (ULONG disposition : {ULONG{0} /*supersede*/, ULONG{4} /*overwrite*/, kFileOverwriteIf}) {
    fs_.opens.clear();
    EXPECT_EQ(Create(L"\\??\\C:\\allowed\\link", disposition).status, kAccessDenied);
    for (const FakeFileSystem::Open& open : fs_.opens) EXPECT_EQ(open.disposition, static_cast<ULONG>(FILE_OPEN));
  }
}

// Delete-on-close is asked of the system only once the object is known to be the allowed one.
TEST_F(FileHandlerTest, DeleteOnCloseIsAppliedAfterTheCheck) {
  Rules({{L"C:\\allowed\\*", FileSemantics::kAllowAny}});
  fs_.Add(L"\\??\\C:\\allowed", Folder(L"\\??\\C:\\allowed"));
  fs_.Add(L"\\??\\C:\\allowed\\temp", File(L"\\??\\C:\\allowed\\temp"));
  fs_.Add(L"\\??\\C:\\allowed\\link", File(L"\\??\\C:\\secret.txt"));

  EXPECT_EQ(Create(L"\\??\\C:\\allowed\\link", FILE_OPEN, DELETE, kFileDeleteOnClose).status, kAccessDenied);
  EXPECT_TRUE(fs_.sets.empty());
  EXPECT_EQ(Create(L"\\??\\C:\\allowed\\temp", FILE_OPEN, GENERIC_READ, kFileDeleteOnClose).status, kInvalidParameter);
  EXPECT_TRUE(fs_.sets.empty());

  const CallReturn answer = Create(L"\\??\\C:\\allowed\\temp", FILE_OPEN, DELETE | GENERIC_READ, kFileDeleteOnClose);
  EXPECT_EQ(answer.status, 0u);
  for (const FakeFileSystem::Open& open : fs_.opens) EXPECT_EQ(open.options & kFileDeleteOnClose, 0u);
  ASSERT_EQ(fs_.sets.size(), 1u);
  EXPECT_EQ(fs_.sets[0].information_class, kFileDispositionClass);
}

// Both ends of a rename: the file that moves must be one the rule allows, and the new name is
// resolved under a checked folder, never by its path again.
TEST_F(FileHandlerTest, ARenameChecksTheFileThatMovesAndTheFolderItMovesInto) {
  Rules({{L"C:\\writable\\*", FileSemantics::kAllowAny}});
  fs_.Add(L"\\??\\C:\\writable", Folder(L"\\??\\C:\\writable"));
  fs_.Add(L"\\??\\C:\\writable\\out", Folder(L"\\??\\C:\\secretdir"));
  ScopedHandle inside(fs_.Adopt(File(L"\\??\\C:\\writable\\a")));
  ScopedHandle outside(fs_.Adopt(File(L"\\??\\C:\\readonly\\b")));

  EXPECT_EQ(Rename(outside.get(), L"\\??\\C:\\writable\\b").status, kAccessDenied);
  // A pipe is never asked its name, whatever its name would be.
  ScopedHandle pipe(fs_.Adopt({L"\\??\\C:\\writable\\p", FILE_TYPE_PIPE}));
  const int queries = fs_.final_name_queries;
  EXPECT_EQ(Rename(pipe.get(), L"\\??\\C:\\writable\\p2").status, kAccessDenied);
  EXPECT_EQ(fs_.final_name_queries, queries);
  EXPECT_EQ(Rename(inside.get(), L"\\??\\C:\\writable\\out\\a").status, kAccessDenied);
  EXPECT_TRUE(fs_.sets.empty());

  EXPECT_EQ(Rename(inside.get(), L"\\??\\C:\\writable\\renamed").status, 0u);
  ASSERT_EQ(fs_.sets.size(), 1u);
  const std::vector<uint8_t>& sent = fs_.sets[0].bytes;
  ASSERT_EQ(sent.size(), 20u + 2 * 7);
  EXPECT_EQ(sent[0], 1);  // the child's flags are kept
  EXPECT_EQ(fs_.sets[0].root_name, L"\\??\\C:\\writable");
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(sent.data() + 20), 7), L"renamed");
}

// A child's handle is asked its name only when it is a file on disk: a pipe's name query can
// wait as long as the child keeps I/O pending on it.
TEST(SectionHandlerTest, OnlyAFileOnDiskIsAskedItsName) {
  PolicyConfig config;
  ASSERT_EQ(config.PermitFileAccess(FileSemantics::kAllowAny, L"C:\\allowed\\*"), SBOX_ALL_OK);
  ASSERT_TRUE(config.Freeze());
  FakeFileSystem fs;
  SectionHandler handler(config.policy_table(), &fs);
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  ScopedHandle read_owned(read_end), write_owned(write_end);

  CallSignature signature;
  signature.tag = static_cast<uint32_t>(IpcTag::kNtCreateSection);
  signature.args[0] = static_cast<uint32_t>(ArgType::kVoidPtr);
  HandlerFunction function = handler.Find(signature);
  ASSERT_TRUE(function);
  CallReturn answer{};
  CallContext context{IpcTag::kNtCreateSection, ::GetCurrentProcess(), ::GetCurrentProcessId(), &answer};
  std::vector<CallParam> params = {{ArgType::kVoidPtr, {}, reinterpret_cast<uint64_t>(read_end), nullptr, 8}};
  EXPECT_TRUE(function(&handler, &context, params));
  EXPECT_EQ(answer.status, 0u);
  EXPECT_EQ(answer.handle, 0u);
  EXPECT_EQ(fs.object_name_queries, 0);
  EXPECT_EQ(fs.final_name_queries, 0);
}

}  // namespace
}  // namespace sandbox
