// skorrel_metrics: prints the histograms a handler kept in a metrics file.
//
//   skorrel_metrics FILE
//
// One JSON object per line: first the file ({"file", "allocator", "size", "used"}), then one per
// histogram ({"name", "kind", "flags", "count", "sum"} with "buckets" [{"min", "max", "count"}]
// of the buckets that hold samples, or "samples" [{"value", "count"}] for a sparse one).
// Exit codes: 0 read whole, 1 bad usage, 2 not a metrics file (or not readable), 3 damage found:
// what came before it is printed, or records that did not hold up were left out.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/utf.h"
#include "base/win/scoped_handle.h"

namespace {

// Nonzero exit codes, matching the table in kUsage; success returns 0.
constexpr int kExitUsage = 1;
constexpr int kExitUnreadable = 2;
constexpr int kExitDamaged = 3;

constexpr char kUsage[] =
    "usage: skorrel_metrics FILE\n"
    "Prints the histograms of a metrics file (SkorrelMetrics.pma, SkorrelMetrics-active.pma) as JSON\n"
    "lines: the file first, then one line per histogram. The file is only read, and may be in use.\n"
    "exit codes:\n"
    "  0  the whole file was read\n"
    "  1  bad usage\n"
    "  2  the file cannot be read or is not a metrics file\n"
    "  3  the file is damaged: the histograms before the damage are printed, or records that\n"
    "     could not be read were left out (their number is on standard error)\n";

// Flushes after every write, so each line is out before the next step, and standard output and
// error appear in call order when they share a destination.
void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A value outside the five listed kinds falls through the switch to "unknown".
const char* KindName(base::metrics::PersistentHistogramType type) {
  using base::metrics::PersistentHistogramType;
  switch (type) {
    case PersistentHistogramType::kExponential:
      return "exponential";
    case PersistentHistogramType::kLinear:
      return "linear";
    case PersistentHistogramType::kBoolean:
      return "boolean";
    case PersistentHistogramType::kCustomRanges:
      return "custom";
    case PersistentHistogramType::kSparse:
      return "sparse";
  }
  return "unknown";
}

// The whole file, read while its writer may still have it open.
bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>* contents) {
  // Shared read, write and delete access let the file be opened while another process has it open
  // for writing, without blocking that process; only read access is asked for.
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  // Nothing larger can be a segment; what lies beyond is never looked at.
  const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(size.QuadPart), base::metrics::kSegmentMaximumSize);
  contents->resize(wanted);
  size_t done = 0;
  while (done < wanted) {
    DWORD read = 0;
    // At most 1 MiB (1 << 20 = 1,048,576 bytes) per call, which keeps each request within a DWORD.
    const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(wanted - done, 1 << 20));
    if (!::ReadFile(file.get(), contents->data() + done, chunk, &read, nullptr)) return false;
    // Zero bytes read means end of file, e.g. when the file shrank after its size was taken; the
    // resize below then drops the unfilled tail.
    if (read == 0) break;
    done += read;
  }
  contents->resize(done);
  return true;
}

// boundaries must hold one more entry than counts, since bucket i spans boundaries[i] to
// boundaries[i+1]; for counts {0,4,0} and boundaries {0,1,5,10} only {"min":1,"max":5,"count":4}
// is written.
nlohmann::json HistogramJson(const base::metrics::PersistentHistogramSnapshot& histogram) {
  nlohmann::json line = {{"name", histogram.name},
                         {"kind", KindName(histogram.type)},
                         {"flags", histogram.flags},
                         {"count", histogram.TotalCount()},
                         {"sum", histogram.sum}};
  if (histogram.type == base::metrics::PersistentHistogramType::kSparse) {
    nlohmann::json samples = nlohmann::json::array();
    for (const auto& [value, count] : histogram.sparse) samples.push_back({{"value", value}, {"count", count}});
    line["samples"] = samples;
  } else {
    nlohmann::json buckets = nlohmann::json::array();
    for (size_t i = 0; i < histogram.counts.size(); ++i) {
      if (histogram.counts[i] == 0) continue;
      buckets.push_back(
          {{"min", histogram.boundaries[i]}, {"max", histogram.boundaries[i + 1]}, {"count", histogram.counts[i]}});
    }
    line["buckets"] = buckets;
  }
  return line;
}

int Run(const std::vector<std::wstring>& args) {
  // Help only when it is the sole argument.
  if (args.size() == 1 && (args[0] == L"--help" || args[0] == L"-h")) {
    Out(kUsage);
    return 0;
  }
  if (args.size() != 1 || args[0].empty() || args[0][0] == L'-') {
    Err("skorrel_metrics: give one metrics file (see skorrel_metrics --help)\n");
    return kExitUsage;
  }
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(args[0], &bytes)) {
    Err("skorrel_metrics: cannot read " + base::WideToUTF8(args[0]) + "\n");
    return kExitUnreadable;
  }
  // readable false means not a metrics file: exit 2 with nothing on standard output.
  const base::metrics::MetricsSegmentContents contents = base::metrics::DecodeMetricsSegment(bytes.data(), bytes.size());
  if (!contents.readable) {
    Err("skorrel_metrics: " + base::WideToUTF8(args[0]) + " is not a metrics file\n");
    return kExitUnreadable;
  }
  const nlohmann::json file = {{"file", base::WideToUTF8(args[0])},
                               {"allocator", contents.allocator_name},
                               {"size", contents.size},
                               {"used", contents.used}};
  // dump(-1) gives a single line; error_handler_t::replace puts replacement characters in place of
  // invalid UTF-8 instead of throwing.
  Out(file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  for (const auto& histogram : contents.histograms) {
    Out(HistogramJson(histogram).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  // Both kinds of damage can be reported together; either gives 3, after every decoded histogram
  // has already been printed.
  int result = 0;
  if (contents.corrupt) {
    Err("skorrel_metrics: " + base::WideToUTF8(args[0]) + " is damaged; histograms after the damage are missing\n");
    result = kExitDamaged;
  }
  if (contents.left_out) {
    Err("skorrel_metrics: " + base::WideToUTF8(args[0]) + " is damaged; " + std::to_string(contents.left_out) +
        (contents.left_out == 1 ? " record could not be read and was" : " records could not be read and were") +
        " left out\n");
    result = kExitDamaged;
  }
  return result;
}

}  // namespace

// Logs go to standard error, leaving standard output to the JSON lines; binary mode keeps "\n"
// from being written as "\r\n".
int wmain(int argc, wchar_t** argv) {
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_STDERR;
  logging::ConfigureLogging(settings);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The program name in argv[0] is dropped.
  return Run(std::vector<std::wstring>(argv + 1, argv + argc));
}
