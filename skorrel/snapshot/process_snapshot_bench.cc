// How long a snapshot of a sizeable process takes, and what it costs the handler in memory: a
// target with 20 threads and 50 MiB of heap is suspended and snapshotted RUNS times, each
// snapshot's memory ranges then read once as the minidump writer would; first a target that asks
// for indirectly referenced memory (1 MiB), then one that does not. Each run also unwinds every
// thread's stack as the handler's stack stream does, timed on its own, so that the capture with
// the stream can be set against the capture without it.
//   process_snapshot_bench [RUNS]
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "skorrel/minidump/stack_user_stream_data_source.h"
#include "skorrel/snapshot/process_snapshot_win.h"
#include "skorrel/snapshot/scoped_process_suspend.h"
#include "testing/bench_arguments.h"
#include "testing/test_process.h"

namespace {

// Measures the cost of snapshotting a helper target with kThreads threads and kHeapMiB of heap,
// once in "gather" mode and once in "plain" mode. Measure starts the target with both counts on
// its command line and waits until it signals a named event. Each run then suspends the target and
// times three phases in turn: ProcessSnapshotWin::Initialize, one read of every memory range the
// snapshot lists, and StackStreamFromSnapshot. The per-run times are sorted and printed as median,
// min and max, with unwinding also shown as a percentage of snapshot plus read. wmain samples the
// handler's peak working set before both measurements and again after them.
constexpr int kThreads = 20;
constexpr int kHeapMiB = 50;

// Converts a performance-counter interval to milliseconds by dividing the tick difference by the
// counter frequency. For example, 3,000,000 ticks at 10,000,000 Hz gives 300 ms. The frequency is
// queried again on every call.
double Milliseconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Adds up the size of each chunk it is handed and ignores the data, so the read phase pays for
// reading but keeps nothing. It returns true for every chunk.
class CountingDelegate : public skorrel::MemorySnapshot::Delegate {
 public:
  bool MemorySnapshotDelegateRead(void*, size_t size) override {
    bytes += size;
    return true;
  }
  size_t bytes = 0;
};

// The peak working set of this handler process, truncated to whole MiB. Because it is a peak over
// the process's lifetime, the value printed after the measurements can never fall below the value
// printed before them.
size_t PeakWorkingSetMiB() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
  return counters.PeakWorkingSetSize / (1024 * 1024);
}

// Snapshots a fresh target RUNS times and prints what it took; false when something failed.
bool Measure(const wchar_t* mode, int runs) {
  // Putting this process's ID and the mode into the names keeps the events of one bench, and of
  // each of its two targets, apart. Both events are manual-reset and start unsignaled.
  const std::wstring suffix = std::to_wstring(::GetCurrentProcessId()) + mode;
  const std::wstring ready_name = L"snapshot_bench_ready_" + suffix;
  const std::wstring done_name = L"snapshot_bench_done_" + suffix;
  base::win::ScopedHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  base::win::ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, done_name.c_str()));
  testing_support::ChildProcess target;
  if (!ready.is_valid() || !done.is_valid() ||
      !target.Start(L"\"" + testing_support::BinPath(L"snapshot_bench_target.exe") + L"\" " + ready_name + L" " +
                    done_name + L" " + std::to_wstring(kThreads) + L" " + std::to_wstring(kHeapMiB) + L" " + mode)) {
    std::fprintf(stderr, "the target did not start\n");
    return false;
  }
  // Waiting on the process handle as well means a target that exits before signaling returns
  // WAIT_OBJECT_0 + 1. That counts as a failure at once instead of after the full 120 s timeout.
  const HANDLE waits[] = {ready.get(), target.process()};
  if (::WaitForMultipleObjects(2, waits, FALSE, 120000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "the target did not get ready\n");
    return false;
  }

  // Each vector gets one entry per run. The counts below are overwritten on every run, so the
  // report shows the last run's values.
  std::vector<double> snapshot_ms, read_ms, stack_ms, capture_ms, ratio;
  size_t frames = 0;
  size_t threads = 0, modules = 0, regions = 0, ranges = 0, bytes = 0;
  for (int run = 0; run < runs; ++run) {
    // The suspension is scoped to one iteration, so the target runs between snapshots. `snapshot`
    // is declared later and therefore destroyed first, which keeps the target suspended for the
    // whole lifetime of the snapshot.
    skorrel::ScopedProcessSuspend suspend(target.process());
    LARGE_INTEGER start, initialized, read;
    ::QueryPerformanceCounter(&start);
    skorrel::ProcessSnapshotWin snapshot;
    // Exception and critical-section addresses of 0 ask for a dump without an exception and
    // without a critical section.
    if (!snapshot.Initialize(target.process(), skorrel::ProcessSuspensionState::kSuspended, 0, 0)) {
      std::fprintf(stderr, "the snapshot failed\n");
      return false;
    }
    ::QueryPerformanceCounter(&initialized);
    CountingDelegate delegate;
    // The ranges are gathered the way the minidump writer visits them: the process's extra memory,
    // then each thread's stack, then that thread's own extra memory.
    std::vector<const skorrel::MemorySnapshot*> memory = snapshot.ExtraMemory();
    for (const skorrel::ThreadSnapshot* thread : snapshot.Threads()) {
      memory.push_back(thread->Stack());
      for (const skorrel::MemorySnapshot* extra : thread->ExtraMemory()) memory.push_back(extra);
    }
    for (const skorrel::MemorySnapshot* range : memory) range->Read(&delegate);
    ::QueryPerformanceCounter(&read);
    LARGE_INTEGER unwound;
    const skorrel::StackStream stack = skorrel::StackStreamFromSnapshot(snapshot);
    ::QueryPerformanceCounter(&unwound);
    frames = 0;
    for (const skorrel::StackStreamThread& thread : stack.threads) frames += thread.frames.size();
    snapshot_ms.push_back(Milliseconds(start, initialized));
    read_ms.push_back(Milliseconds(initialized, read));
    stack_ms.push_back(Milliseconds(read, unwound));
    capture_ms.push_back(Milliseconds(start, read));
    // The ratio is taken per run, so its median is the median of the per-run ratios, not the ratio
    // of the two medians.
    ratio.push_back(100.0 * Milliseconds(read, unwound) / Milliseconds(start, read));
    threads = snapshot.Threads().size();
    modules = snapshot.Modules().size();
    regions = snapshot.MemoryMap().size();
    ranges = memory.size();
    bytes = delegate.bytes;
  }
  ::SetEvent(done.get());
  target.Wait();

  // Sorting lets index size()/2 act as the median (the upper one for even counts; with 10 runs
  // that is index 5), front() as the minimum and back() as the maximum. wmain allows no fewer than
  // one run, so no vector is empty.
  std::sort(snapshot_ms.begin(), snapshot_ms.end());
  std::sort(read_ms.begin(), read_ms.end());
  std::sort(stack_ms.begin(), stack_ms.end());
  std::sort(capture_ms.begin(), capture_ms.end());
  std::sort(ratio.begin(), ratio.end());
  std::printf("%ls target: %d threads, %d MiB heap; snapshot: %zu threads, %zu modules, %zu memory map regions\n",
              mode, kThreads, kHeapMiB, threads, modules, regions);
  std::printf("  snapshot n=%d median=%.1f ms min=%.1f ms max=%.1f ms\n", runs, snapshot_ms[snapshot_ms.size() / 2],
              snapshot_ms.front(), snapshot_ms.back());
  std::printf("  memory read n=%d median=%.1f ms (%zu ranges, %zu KiB)\n", runs, read_ms[read_ms.size() / 2],
              ranges, bytes / 1024);
  std::printf("  capture without stacks (snapshot + memory read) n=%d median=%.1f ms\n", runs,
              capture_ms[capture_ms.size() / 2]);
  std::printf("  stack unwinding of %zu threads (%zu frames) n=%d median=%.2f ms min=%.2f ms max=%.2f ms\n", threads,
              frames, runs, stack_ms[stack_ms.size() / 2], stack_ms.front(), stack_ms.back());
  // This figure is the sum of two separate medians, not the median of any per-run total.
  std::printf("  capture with stacks n=%d median=%.1f ms; unwinding adds median %.2f%% (min %.2f%%, max %.2f%%)\n",
              runs, capture_ms[capture_ms.size() / 2] + stack_ms[stack_ms.size() / 2], ratio[ratio.size() / 2],
              ratio.front(), ratio.back());
  return true;
}

}  // namespace

// With no argument it does 10 runs. More than one argument, or a count that does not parse within
// the limit, leads to the usage exit. If the gather measurement fails, the plain one is skipped
// and the exit code is 1.
int wmain(int argc, wchar_t* argv[]) {
  int runs = 10;
  if (argc > 2 || (argc == 2 && !testing_support::ParseBenchCount(argv[1], 1000, &runs))) {
    testing_support::ExitWithBenchUsage("process_snapshot_bench [RUNS from 1 to 1000, default 10]");
  }
  const size_t peak_before = PeakWorkingSetMiB();
  if (!Measure(L"gather", runs) || !Measure(L"plain", runs)) return 1;
  std::printf("handler peak working set: %zu MiB before, %zu MiB after\n", peak_before, PeakWorkingSetMiB());
  return 0;
}
