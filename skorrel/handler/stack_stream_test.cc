// The stack stream of the dumps the capture pipeline writes, against the stacks that stack_target
// recorded with the system's own unwinder right before each crash.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings/utf.h"
#include "skorrel/client/crash_report_database.h"
#include "skorrel/handler/crash_report_exception_handler.h"
#include "skorrel/snapshot/minidump/minidump_stack_stream.h"
#include "skorrel/snapshot/minidump/minidump_to_upload_parameters.h"
#include "skorrel/snapshot/minidump/process_snapshot_minidump.h"
#include "skorrel/snapshot/test/crash_target_for_testing.h"
#include "skorrel/util/file_io.h"
#include "testing/temp_dir.h"

namespace skorrel {
namespace {

// Lowercases ASCII letters only, without depending on the locale, so module names compare
// regardless of case.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "module+0xoffset" of a frame as the dump names it.
std::string Describe(const MinidumpStackFrame& frame, const std::vector<std::string>& modules) {
  std::ostringstream out;
  // A frame outside every module is shown by its absolute instruction pointer instead of a module
  // offset.
  if (frame.module_index == kMinidumpStackNoModule) {
    out << "?+0x" << std::hex << frame.instruction_pointer;
  } else {
    out << Lower(modules[frame.module_index]) << "+0x" << std::hex << frame.module_offset;
  }
  // For example, offset 0x1a2b in KERNEL32.DLL reads "kernel32.dll+0x1a2b (" followed by the trust
  // name and ")".
  out << " (" << FrameTrustName(frame.trust) << ")";
  return out.str();
}

// Splits at the first "+0x": "Stack_Target.exe+0x10f0" gives "stack_target.exe" and 0x10f0. The
// split fails only when "+0x" is missing. strtoull stops at the first character that is not hex
// and gives 0 when no digit follows.
bool ParseWhere(const std::string& text, std::string* module, uint64_t* offset) {
  const size_t plus = text.find("+0x");
  if (plus == std::string::npos) return false;
  *module = Lower(text.substr(0, plus));
  *offset = std::strtoull(text.c_str() + plus + 3, nullptr, 16);
  return true;
}

// Checks the crashed thread's frames against stack_target's expectation lines; an empty text
// when they match, else what differs.
std::string Compare(const std::vector<MinidumpStackFrame>& frames, const std::vector<std::string>& modules,
                    const std::string& expected) {
  // A frame outside any module gets an empty name, which never equals a parsed module and always
  // ends a "system" run.
  auto name_of = [&](const MinidumpStackFrame& frame) {
    return frame.module_index == kMinidumpStackNoModule ? std::string() : Lower(modules[frame.module_index]);
  };
  std::istringstream lines(expected);
  std::string line;
  size_t i = 0;
  // Lines and frames advance together through i. A "frame" or "within" line uses exactly one
  // frame, and a "system" line uses one or more. Frames left after the last line are not checked.
  while (std::getline(lines, line)) {
    if (line == "system") {
      const size_t start = i;
      // Consumes the run of frames that lie in some module other than the two test binaries, and
      // the run must hold at least one frame.
      while (i < frames.size() && !name_of(frames[i]).empty() && name_of(frames[i]) != "stack_target.exe" &&
             name_of(frames[i]) != "stack_target_module.dll") {
        ++i;
      }
      if (i == start) return "frame " + std::to_string(i) + ": expected a system library's frame";
      continue;
    }
    if (i >= frames.size()) return "the stack ends at " + std::to_string(i) + " frames before \"" + line + "\"";
    const std::string actual = Describe(frames[i], modules);
    std::string module;
    uint64_t offset;
    // "frame M+0xO" requires exactly that module and offset.
    if (line.rfind("frame ", 0) == 0) {
      if (!ParseWhere(line.substr(6), &module, &offset)) return "bad line " + line;
      if (name_of(frames[i]) != module || frames[i].module_offset != offset) {
        return "frame " + std::to_string(i) + ": " + actual + ", expected " + line;
      }
    } else if (line.rfind("within ", 0) == 0) {
      // The last "-0x" marks the end offset, and the range is half-open: "within
      // m.dll+0x100-0x180" accepts offsets 0x100 through 0x17f but not 0x180.
      const size_t dash = line.rfind("-0x");
      if (dash == std::string::npos || !ParseWhere(line.substr(7, dash - 7), &module, &offset)) {
        return "bad line " + line;
      }
      const uint64_t end = std::strtoull(line.c_str() + dash + 3, nullptr, 16);
      if (name_of(frames[i]) != module || frames[i].module_offset < offset || frames[i].module_offset >= end) {
        return "frame " + std::to_string(i) + ": " + actual + ", expected " + line;
      }
    } else {
      return "bad line " + line;
    }
    ++i;
  }
  return std::string();
}

// Each test gets a fresh database in a temporary directory. The empty annotation map and
// attachment list are passed to the handler by address, so they must outlive it, and as fixture
// members they do.
class StackStreamCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = OpenCrashReportDatabase(base::FilePath(dir_.Append(L"db")), true);
    ASSERT_TRUE(database_);
  }

  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
  const std::map<std::string, std::string> annotations_;
  const std::vector<std::wstring> attachments_;
};

// With SKORREL_STACK_DUMPS_KEEP naming a directory, each case's dump is also kept there as
// MODE.dmp, for other readers to be measured against.
TEST_F(StackStreamCaptureTest, CrashedThreadsStackEqualsTheOneTheProgramRecorded) {
  CrashReportExceptionHandler handler(database_.get(), nullptr, &annotations_, &attachments_, nullptr);
  test::CrashTargetServer server(&handler);
  // When the variable is unset, keep stays null and no dump is copied.
  const char* keep = std::getenv("SKORREL_STACK_DUMPS_KEEP");
  // Each mode makes stack_target crash in a different way, and exit_code is the code RunClient
  // must report for that mode, such as 0xE0000031 for raise.
  struct Case {
    const wchar_t* mode;
    DWORD exit_code;
  } cases[] = {
      {L"leaf", EXCEPTION_ACCESS_VIOLATION},          {L"alloca", EXCEPTION_ACCESS_VIOLATION},
      {L"frame-pointer", EXCEPTION_ACCESS_VIOLATION}, {L"dll-callback", EXCEPTION_ACCESS_VIOLATION},
      {L"worker", EXCEPTION_ACCESS_VIOLATION},        {L"qsort", EXCEPTION_ACCESS_VIOLATION},
      {L"raise", 0xE0000031},                         {L"overflow", EXCEPTION_STACK_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::WideToUTF8(c.mode));
    // The reports pending before the crash are listed first, so the new report can be picked out
    // by UUID without relying on the database's order.
    std::vector<Report> before;
    ASSERT_EQ(database_->ListPendingReports(&before), DatabaseStatus::kOk);
    ASSERT_EQ(server.RunClient(c.mode, L"stack_target.exe"), std::optional<DWORD>(c.exit_code));
    std::vector<Report> reports;
    ASSERT_EQ(database_->ListPendingReports(&reports), DatabaseStatus::kOk);
    ASSERT_EQ(reports.size(), before.size() + 1);
    const auto added = std::find_if(reports.begin(), reports.end(), [&before](const Report& report) {
      return std::none_of(before.begin(), before.end(), [&report](const Report& b) { return b.uuid == report.uuid; });
    });
    ASSERT_NE(added, reports.end());
    if (keep) {
      // The dump is kept as KEEP\MODE.dmp, and FALSE lets CopyFileW overwrite a copy from an
      // earlier run.
      const std::wstring kept = base::UTF8ToWide(keep) + L"\\" + c.mode + L".dmp";
      EXPECT_TRUE(::CopyFileW(added->file_path.value().c_str(), kept.c_str(), FALSE));
    }

    FileReader reader;
    ASSERT_TRUE(reader.Open(added->file_path));
    ProcessSnapshotMinidump minidump;
    ASSERT_TRUE(minidump.Initialize(&reader));
    const StackStream* stack = minidump.Stack();
    ASSERT_NE(stack, nullptr);

    std::vector<std::string> modules;
    std::string expected;
    // Base names are pushed in the dump's module order, so a frame's module_index indexes this
    // vector directly. If several modules carried "expected-stack", the last one would win.
    for (const ModuleSnapshot* module : minidump.Modules()) {
      modules.push_back(ModuleBaseName(module->Name()));
      for (const AnnotationSnapshot& annotation : module->AnnotationObjects()) {
        if (annotation.name == "expected-stack") expected.assign(annotation.value.begin(), annotation.value.end());
      }
    }
    ASSERT_FALSE(expected.empty());
    // Lines are counted by their '\n', so every expectation line must end with one for the count
    // to equal the server's "expected_lines" value.
    ASSERT_EQ(static_cast<uint64_t>(std::count(expected.begin(), expected.end(), '\n')),
              server.Dec("expected_lines"));

    // Every thread of the dump once, the crashed one first, the others in the dump's order.
    std::vector<uint64_t> listed;
    for (const ThreadSnapshot* thread : minidump.Threads()) listed.push_back(thread->ThreadID());
    ASSERT_EQ(stack->threads.size(), listed.size());
    ASSERT_EQ(stack->threads[0].thread_id, server.Dec("crashed_thread"));
    EXPECT_EQ(stack->threads[0].flags & kMinidumpStackThreadCrashed, kMinidumpStackThreadCrashed);
    // With the crashed thread removed, the list gives the order the remaining stack entries must
    // follow, so entry i pairs with listed[i − 1].
    listed.erase(std::find(listed.begin(), listed.end(), stack->threads[0].thread_id));
    for (size_t i = 1; i < stack->threads.size(); ++i) {
      EXPECT_EQ(stack->threads[i].thread_id, listed[i - 1]);
      EXPECT_EQ(stack->threads[i].flags & kMinidumpStackThreadCrashed, 0u);
      EXPECT_FALSE(stack->threads[i].frames.empty());
    }

    const std::vector<MinidumpStackFrame>& frames = stack->threads[0].frames;
    std::string all;
    for (const MinidumpStackFrame& frame : frames) all += "  " + Describe(frame, modules) + "\n";
    EXPECT_EQ(Compare(frames, modules, expected), "") << "stack:\n" << all << "expected:\n" << expected;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].trust, 0u);
    // When the server reports that this mode truncates, the walk must stop exactly at
    // kMinidumpStackMaxFrames and set the truncated flag.
    if (server.Dec("expect_truncated")) {
      EXPECT_EQ(frames.size(), kMinidumpStackMaxFrames);
      EXPECT_EQ(stack->threads[0].flags & kMinidumpStackThreadTruncated, kMinidumpStackThreadTruncated);
    }

    // The upload carries the signature the stream holds, over the crashed thread's top frames.
    EXPECT_EQ(stack->signature_frame_count, std::min<uint32_t>(5, static_cast<uint32_t>(frames.size())));
    // The upload parameters must carry exactly one crash_signature, and it must be the text form
    // of the signature stored in the stream.
    const auto parameters = UploadParametersFromMinidump(&minidump);
    ASSERT_EQ(parameters.count("crash_signature"), 1u);
    EXPECT_EQ(parameters.at("crash_signature"), CrashSignatureText(stack->crash_signature));
  }
}

}  // namespace
}  // namespace skorrel
