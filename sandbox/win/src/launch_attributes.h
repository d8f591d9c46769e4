#ifndef SANDBOX_WIN_SRC_LAUNCH_ATTRIBUTES_H_
#define SANDBOX_WIN_SRC_LAUNCH_ATTRIBUTES_H_

// Everything a child is started with besides its tokens: startup information, the handles and
// jobs it gets, and the attribute list that carries them to process creation.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/win/src/app_container.h"
#include "sandbox/win/src/sid.h"

namespace sandbox {

// The attribute list calls, so that the attributes Wine refuses or ignores can be checked as they
// are passed. Each mirrors its system call (and its last error).
class AttributeListApi {
 public:
  virtual ~AttributeListApi() = default;
  virtual BOOL Initialize(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, SIZE_T* size) = 0;
  virtual BOOL Update(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute, void* value, SIZE_T size) = 0;
  virtual void Delete(LPPROC_THREAD_ATTRIBUTE_LIST list) = 0;
};

AttributeListApi* SystemAttributeListApi();

// One launch's startup block. Filled by the spawn, consumed by process creation.
struct LaunchAttributes {
  explicit LaunchAttributes(AttributeListApi* api = SystemAttributeListApi());
  ~LaunchAttributes();
  LaunchAttributes(const LaunchAttributes&) = delete;
  LaunchAttributes& operator=(const LaunchAttributes&) = delete;

  // Skips values that are no handle (null and the pseudo handles, whose low 32 bits are
  // 0xfffffff4 or above) and handles already listed.
  void AddHandle(HANDLE handle);
  void AddJob(HANDLE job);
  // Stores both and lists each one that is a handle; stderr only when it differs from stdout.
  void SetStdHandles(HANDLE stdout_handle, HANDLE stderr_handle);

  // Builds the attribute list (once) from the fields and points the startup information at it.
  bool BuildAttributeList();
  bool has_attribute_list() const { return list_initialized_; }

  bool all_app_packages_opt_out = false;
  bool restrict_child_process = false;
  HANDLE stdout_handle = nullptr;
  HANDLE stderr_handle = nullptr;
  bool inherit_handles = false;
  bool filter_environment = false;
  uint32_t mitigation_size = 8;
  STARTUPINFOEXW startup_info = {};
  std::wstring desktop_name;
  uint64_t mitigation_words[2] = {};
  uint32_t component_filter = 0;
  std::vector<HANDLE> handle_list;
  std::vector<HANDLE> job_list;
  std::unique_ptr<SecurityCapabilitiesBlock> security_capabilities;

 private:
  AttributeListApi* api_;
  std::vector<uint8_t> list_storage_;
  bool list_initialized_ = false;
  // Attribute values must stay where the list points until the process is created.
  DWORD child_process_policy_ = 0;
  DWORD all_app_packages_policy_ = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_LAUNCH_ATTRIBUTES_H_
