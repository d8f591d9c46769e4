#ifndef OSTREL_APP_TRACE_EVENT_H_
#define OSTREL_APP_TRACE_EVENT_H_

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Start-up trace events. No tracing facility receives them in this build; a test can collect
// the events of its own thread.
void TraceEventBegin(std::string_view name);
void TraceEventEnd(std::string_view name);
void TraceEventInstant(std::string_view name);

// Collects this thread's events while it lives; each is "B:", "E:" or "I:" and the name.
class ScopedTraceEventRecorderForTesting {
 public:
  ScopedTraceEventRecorderForTesting();
  ~ScopedTraceEventRecorderForTesting();
  ScopedTraceEventRecorderForTesting(const ScopedTraceEventRecorderForTesting&) = delete;
  ScopedTraceEventRecorderForTesting& operator=(const ScopedTraceEventRecorderForTesting&) = delete;

  const std::vector<std::string>& events() const { return events_; }

 private:
  std::vector<std::string> events_;
};

}  // namespace ostrel

#endif  // OSTREL_APP_TRACE_EVENT_H_
