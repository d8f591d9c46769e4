// Stand-in for the early-load companion library. Environment:
//   OSTREL_ELF_CHANNEL   channel name in the install details payload (default empty)
//   OSTREL_ELF_SUFFIX    install mode suffix (default empty)
//   OSTREL_ELF_EXTENDED  "1" sets the extended-stable flag
//   OSTREL_ELF_EPD       "1" makes IsExtensionPointDisableSet answer true
#include <windows.h>

#include <atomic>
#include <string>

#include "base/command_line.h"
#include "ostrel/app/install_details_payload.h"
#include "ostrel/standins/standin_environment.h"

namespace {

using ostrel_standins::GetEnv;

std::wstring* g_suffix = nullptr;
std::wstring* g_channel = nullptr;
ostrel::InstallMode g_mode = {};
ostrel::InstallDetailsPayload g_payload = {};
std::atomic<int> g_crash_reporting_signals{0};
std::atomic<int> g_ostrel_elf_signals{0};

void BuildPayload() {
  // Deliberately no terminator after the channel: the launcher must use the length.
  g_suffix = new std::wstring(GetEnv(L"OSTREL_ELF_SUFFIX"));
  g_channel = new std::wstring(GetEnv(L"OSTREL_ELF_CHANNEL") + L"#garbage");
  g_mode.install_suffix = g_suffix->c_str();
  g_payload.mode = &g_mode;
  g_payload.channel = g_channel->c_str();
  g_payload.channel_length = g_channel->size() - 8;
  g_payload.is_extended_stable_channel = GetEnv(L"OSTREL_ELF_EXTENDED") == L"1" ? 1 : 0;
}

}  // namespace

extern "C" {

// Decided once: the launcher asks more than once, and a companion library would not parse the
// command line again for every question.
bool IsBrowserProcess() {
  static const bool is_browser = !base::CommandLine::FromString(::GetCommandLineW()).HasSwitch("type");
  return is_browser;
}

const ostrel::InstallDetailsPayload* GetInstallDetailsPayload() {
  if (!g_suffix) BuildPayload();
  return &g_payload;
}

void SignalInitializeCrashReporting() { ++g_crash_reporting_signals; }

void SignalOstrelElf() { ++g_ostrel_elf_signals; }

bool IsExtensionPointDisableSet() { return GetEnv(L"OSTREL_ELF_EPD") == L"1"; }

// For the main library stand-in's report: how often each signal arrived.
void StandinSignalCounts(int* crash_reporting, int* ostrel_elf) {
  *crash_reporting = g_crash_reporting_signals.load();
  *ostrel_elf = g_ostrel_elf_signals.load();
}

}  // extern "C"
