// Target of the module readers' tests.
//   module_target INFO_FILE READY_EVENT DONE_EVENT
// Publishes annotations of every kind, extra memory ranges, user streams and options through
// its module information record, loads module_target_versioned.dll and module_target_plain.dll,
// writes "key=value" lines about what it published to INFO_FILE, signals READY_EVENT and waits
// for DONE_EVENT. Exit codes: 0 done, 2 bad usage, 3 set-up failed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/strings/utf.h"
#include "base/win/module_path.h"
#include "skorrel/client/skorrel_info.h"
#include "skorrel/snapshot/test_programs/target_program_support.h"

namespace {

// Values the handler must find, each in memory that outlives the wait.
skorrel::StringAnnotation<64> g_text_annotation("text-annotation");
skorrel::StringAnnotation<64> g_cleared_annotation("cleared-annotation");
uint8_t g_binary_value[] = {0x00, 0x01, 0xFE, 0xFF, 0x7F};
skorrel::Annotation g_binary_annotation(0x8001, "binary-annotation", g_binary_value);
char g_big_value[30000];
skorrel::Annotation g_big_annotation(0x8002, "big-annotation", g_big_value);

char g_extra_memory_a[100] = "extra memory a";
char g_extra_memory_b[300] = "extra memory b";
const char g_stream_one[] = "first user stream";
uint32_t g_stream_two[] = {0xCAFEF00D, 0x12345678};

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  if (argc < 4) return 2;
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
  const HANDLE done = ::OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
  if (!ready || !done) return 3;

  const HMODULE versioned = ::LoadLibraryW(L"module_target_versioned.dll");
  const HMODULE plain = ::LoadLibraryW(L"module_target_plain.dll");
  if (!versioned || !plain) return 3;

  skorrel::SimpleStringDictionary* simple = skorrel::GetOrCreateSimpleAnnotations();
  simple->SetKeyValue("simple-key", "simple value");
  simple->SetKeyValue("ptype", "module-target");
  simple->SetKeyValue("replaced", "old");
  simple->SetKeyValue("replaced", "new");

  g_text_annotation.Set("text value");
  g_cleared_annotation.Set("gone");
  g_cleared_annotation.Clear();
  g_binary_annotation.SetSize(sizeof(g_binary_value));
  for (size_t i = 0; i < sizeof(g_big_value); ++i) g_big_value[i] = static_cast<char>('a' + i % 26);
  g_big_annotation.SetSize(sizeof(g_big_value));  // cut to the largest value the list carries

  skorrel::SimpleAddressRangeBag* ranges = skorrel::GetOrCreateExtraMemoryRanges();
  if (!ranges->Insert(g_extra_memory_b, sizeof(g_extra_memory_b)) ||
      !ranges->Insert(g_extra_memory_a, sizeof(g_extra_memory_a)) ||
      !ranges->Insert(g_extra_memory_a, sizeof(g_extra_memory_a)) ||
      !ranges->Insert(g_stream_two, sizeof(g_stream_two)) || !ranges->Remove(g_stream_two, sizeof(g_stream_two))) {
    return 3;
  }

  skorrel::AddUserDataMinidumpStream(0x4B6B1001, g_stream_one, sizeof(g_stream_one));
  skorrel::AddUserDataMinidumpStream(0x4B6B1002, g_stream_two, 0);  // asks for nothing
  skorrel::AddUserDataMinidumpStream(0x4B6B1003, g_stream_two, sizeof(g_stream_two));

  skorrel::SetHandlerBehavior(skorrel::internal::kTriStateEnabled);
  skorrel::SetSystemCrashReporterForwarding(skorrel::internal::kTriStateDisabled);
  skorrel::SetGatherIndirectlyReferencedMemory(skorrel::internal::kTriStateEnabled, 12345);

  // The versioned module is linked with a build id and the plain one is not; a toolchain that
  // changed that would make the tests below prove nothing.
  GUID guid;
  DWORD age;
  GUID plain_guid;
  DWORD plain_age;
  if (!CodeViewOf(versioned, &guid, &age) || CodeViewOf(plain, &plain_guid, &plain_age)) return 3;

  FILE* file = _wfopen(argv[1], L"wb");
  if (!file) return 3;
  const HMODULE exe = ::GetModuleHandleW(nullptr);
  fprintf(file, "exe_base=%llx\n", Address(exe));
  fprintf(file, "exe_name=%s\n", base::WideToUTF8(base::win::GetModulePath(exe)).c_str());
  fprintf(file, "versioned_base=%llx\n", Address(versioned));
  fprintf(file, "versioned_size=%lx\n", NtHeaders(versioned)->OptionalHeader.SizeOfImage);
  fprintf(file, "versioned_name=%s\n", base::WideToUTF8(base::win::GetModulePath(versioned)).c_str());
  PrintCodeView(file, "versioned", guid, age);
  fprintf(file, "plain_base=%llx\n", Address(plain));
  fprintf(file, "plain_name=%s\n", base::WideToUTF8(base::win::GetModulePath(plain)).c_str());
  fprintf(file, "extra_a=%llx\n", Address(g_extra_memory_a));
  fprintf(file, "extra_b=%llx\n", Address(g_extra_memory_b));
  fprintf(file, "stream_one=%llx\n", Address(g_stream_one));
  fprintf(file, "stream_two=%llx\n", Address(g_stream_two));
  fclose(file);

  ::SetEvent(ready);
  ::WaitForSingleObject(done, INFINITE);
  return 0;
}
