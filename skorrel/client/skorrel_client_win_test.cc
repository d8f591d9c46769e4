#include "skorrel/client/skorrel_client_win.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/win/scoped_handle.h"

namespace skorrel {
namespace {

std::vector<std::wstring> SystemSplit(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> result;
  if (!argv) return result;
  for (int i = 0; i < argc; ++i) result.emplace_back(argv[i]);
  ::LocalFree(argv);
  return result;
}

// What the handler's own argument splitting sees: every piece in its place, however it is
// spelled, and only the parameters that are set.
TEST(BuildHandlerCommandLine, TheHandlerGetsEveryPieceBack) {
  HandlerStartParameters parameters;
  parameters.handler = L"C:\\Program Files\\h dir\\handler.exe";
  parameters.arguments = {"--no-rate-limit", "", "--monitor-self-argument=a \"b\"\\"};
  parameters.database = L"C:\\db dir\\";
  parameters.url = "http://x/?a=1&b=\"2\"";
  parameters.annotations = {{"say", "\"hi\" there"}, {"empty", ""}, {"prod", "Harrowind"}};
  parameters.attachments = {L"C:\\a.txt", L"D:\\with space\\b.log"};

  const std::wstring line = BuildHandlerCommandLine(parameters, "0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8");
  EXPECT_EQ(SystemSplit(line), (std::vector<std::wstring>{
                                   L"C:\\Program Files\\h dir\\handler.exe",
                                   L"--no-rate-limit",
                                   L"",
                                   L"--monitor-self-argument=a \"b\"\\",
                                   L"--database=C:\\db dir\\",
                                   L"--url=http://x/?a=1&b=\"2\"",
                                   L"--annotation=empty=",
                                   L"--annotation=prod=Harrowind",
                                   L"--annotation=say=\"hi\" there",
                                   L"--attachment=C:\\a.txt",
                                   L"--attachment=D:\\with space\\b.log",
                                   L"--initial-client-data=0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8",
                               }))
      << line;

  HandlerStartParameters bare;
  bare.handler = L"handler.exe";
  bare.metrics_dir = L"C:\\metrics";
  EXPECT_EQ(SystemSplit(BuildHandlerCommandLine(bare, "d")),
            (std::vector<std::wstring>{L"handler.exe", L"--metrics-dir=C:\\metrics", L"--initial-client-data=d"}));
}

// A stand-in for the handler's side of a dump without a crash, in this process: it takes each
// request, reads the record as the handler would, and completes it when the test lets it.
class FakeHandler {
 public:
  struct Served {
    uint32_t thread_id = 0;
    DWORD code = 0;
    DWORD64 rip = 0;
    DWORD64 rsp = 0;
    bool had_request = false;
  };

  FakeHandler()
      : request_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        completed_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        release_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        taken_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~FakeHandler() {
    if (thread_.joinable()) thread_.join();
  }

  internal::NonCrashDumpChannel channel() { return {request_.get(), completed_.get(), &record_, &owed_}; }

  // Serves `count` requests; each is completed only once `release` is set when `hold` is.
  void Serve(int count, bool hold) {
    thread_ = std::thread([this, count, hold] {
      for (int i = 0; i < count; ++i) {
        if (::WaitForSingleObject(request_.get(), INFINITE) != WAIT_OBJECT_0) return;
        Served served;
        served.had_request = record_.exception_pointers != 0;
        if (served.had_request) {
          const auto* pointers = reinterpret_cast<const EXCEPTION_POINTERS*>(record_.exception_pointers);
          served.thread_id = record_.thread_id;
          served.code = pointers->ExceptionRecord->ExceptionCode;
          served.rip = pointers->ContextRecord->Rip;
          served.rsp = pointers->ContextRecord->Rsp;
        }
        served_.push_back(served);
        ::SetEvent(taken_.get());
        if (hold) ::WaitForSingleObject(release_.get(), INFINITE);
        ++completions_;
        ::SetEvent(completed_.get());
      }
    });
  }
  void Join() { thread_.join(); }

  base::win::ScopedHandle request_, completed_, release_, taken_;
  ExceptionInformation record_ = {};
  uint32_t owed_ = 0;
  std::vector<Served> served_;
  std::atomic<int> completions_{0};
  std::thread thread_;
};

CONTEXT ContextWith(DWORD64 rip, DWORD64 rsp) {
  CONTEXT context = {};
  context.Rip = rip;
  context.Rsp = rsp;
  return context;
}

TEST(RequestDumpWithoutCrash, TheHandlerReadsTheCodeTheRequestingThreadAndItsContext) {
  FakeHandler handler;
  handler.Serve(1, false);
  ASSERT_TRUE(internal::RequestDumpWithoutCrash(handler.channel(), ContextWith(0x140001234, 0x7FF000), 10000));
  handler.Join();
  ASSERT_EQ(handler.served_.size(), 1u);
  EXPECT_TRUE(handler.served_[0].had_request);
  EXPECT_EQ(handler.served_[0].code, 0x517A7EDu);
  EXPECT_EQ(handler.served_[0].thread_id, ::GetCurrentThreadId());
  EXPECT_EQ(handler.served_[0].rip, 0x140001234u);
  EXPECT_EQ(handler.served_[0].rsp, 0x7FF000u);
  // Nothing of the returned frame is left for a late reader.
  EXPECT_EQ(handler.record_.exception_pointers, 0u);
}

TEST(RequestDumpWithoutCrash, ARequestNobodyTookIsWithdrawn) {
  FakeHandler handler;  // serves nothing
  EXPECT_FALSE(internal::RequestDumpWithoutCrash(handler.channel(), ContextWith(1, 2), 50));
  EXPECT_EQ(handler.record_.exception_pointers, 0u);
  EXPECT_EQ(::WaitForSingleObject(handler.request_.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(handler.owed_, 0u);
}

TEST(RequestDumpWithoutCrash, ALateCompletionCannotAnswerTheNextRequest) {
  FakeHandler handler;
  handler.Serve(2, true);
  // The handler takes the first request and holds it past the caller's time-out.
  EXPECT_FALSE(internal::RequestDumpWithoutCrash(handler.channel(), ContextWith(0x1111, 0x10), 200));
  ASSERT_EQ(::WaitForSingleObject(handler.taken_.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(handler.owed_, 1u);

  // The next request starts while the first is still being served; the first's completion
  // arrives during it.
  bool second = false;
  int completions_when_answered = 0;
  std::thread caller([&] {
    second = internal::RequestDumpWithoutCrash(handler.channel(), ContextWith(0x2222, 0x20), 10000);
    completions_when_answered = handler.completions_.load();
  });
  ::SetEvent(handler.release_.get());  // the first completes, late
  ASSERT_EQ(::WaitForSingleObject(handler.taken_.get(), 10000), WAIT_OBJECT_0);
  ::SetEvent(handler.release_.get());  // the second completes
  caller.join();
  handler.Join();
  EXPECT_TRUE(second);
  EXPECT_EQ(completions_when_answered, 2);  // answered by its own completion, not the first's
  ASSERT_EQ(handler.served_.size(), 2u);
  EXPECT_EQ(handler.served_[1].rip, 0x2222u);
  EXPECT_EQ(handler.owed_, 0u);
}

}  // namespace
}  // namespace skorrel
