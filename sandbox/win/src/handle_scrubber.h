#ifndef SANDBOX_WIN_SRC_HANDLE_SCRUBBER_H_
#define SANDBOX_WIN_SRC_HANDLE_SCRUBBER_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// What a child closes before it lowers its token: enabled, then one byte per HandleCloseKind.
// Written by the broker while the child is suspended.
extern uint8_t g_scrub_config[5];

// The system calls handle closing makes, so that the matching rules run on fixture lists where
// the system cannot enumerate handles.
class HandleScrubberSystem {
 public:
  virtual ~HandleScrubberSystem() = default;
  virtual bool IsVerifierLoaded() = 0;
  // The process's handle values; false (with the last error set) when they cannot be listed.
  virtual bool ListHandles(std::vector<HANDLE>* handles) = 0;
  virtual std::optional<std::wstring> TypeName(HANDLE handle) = 0;
  virtual std::optional<std::wstring> ObjectName(HANDLE handle) = 0;
  // Settles the locale data the client/server runtime process would otherwise serve later.
  virtual bool EnumerateSystemLocales() = 0;
  // The client/server runtime's shared heap, when exactly one heap of the process is it.
  virtual std::optional<HANDLE> FindCsrssHeap() = 0;
  virtual void DestroyHeap(HANDLE heap) = 0;
  // Clears the protection from closing and closes; false leaves the handle as it was.
  virtual bool CloseHandle(HANDLE handle) = 0;
  // Puts a handle of no use into the slot of a closed file handle, so that a later handle of
  // the process does not take over its value.
  virtual void FillSlot(HANDLE closed) = 0;
};

// Closes the handles that `config` names. Success when the handle list could be read.
class HandleScrubber {
 public:
  HandleScrubber(const uint8_t (&config)[5], HandleScrubberSystem* system);

  bool CloseHandles();
  // 0 once the process disconnected from the client/server runtime.
  uint8_t csrss_connected() const { return csrss_connected_; }

 private:
  void ScrubHandle(HANDLE handle);
  bool Enabled(size_t kind) const { return config_[1 + kind] != 0; }

  uint8_t config_[5];
  HandleScrubberSystem* system_;
  uint8_t csrss_connected_ = 1;
};

// The heap header of the client/server runtime's shared heap, recognised by its signatures.
bool LooksLikeCsrssHeap(const uint8_t* header, size_t size, uint64_t address);

// The real system.
HandleScrubberSystem* RealHandleScrubberSystem();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_HANDLE_SCRUBBER_H_
