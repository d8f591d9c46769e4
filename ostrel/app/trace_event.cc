/*
 * Start-up trace events become "B:", "E:" or "I:" plus the name, appended to a vector only while a
 * test's recorder lives on the calling thread; otherwise each call does nothing.
 */
#include "ostrel/app/trace_event.h"

#include <string>

namespace ostrel {
namespace {

// Per thread, so a recorder collects only its own thread's events; null means no recorder.
thread_local std::vector<std::string>* t_recorder = nullptr;

void Record(const char* phase, std::string_view name) {
  if (t_recorder) t_recorder->push_back(std::string(phase).append(name));
}

}  // namespace

void TraceEventBegin(std::string_view name) { Record("B:", name); }
void TraceEventEnd(std::string_view name) { Record("E:", name); }
void TraceEventInstant(std::string_view name) { Record("I:", name); }

ScopedTraceEventRecorderForTesting::ScopedTraceEventRecorderForTesting() { t_recorder = &events_; }
ScopedTraceEventRecorderForTesting::~ScopedTraceEventRecorderForTesting() { t_recorder = nullptr; }

}  // namespace ostrel
