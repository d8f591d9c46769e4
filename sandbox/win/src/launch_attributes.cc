/*
 * Turns a LaunchAttributes block into a process-thread attribute list. The spawn fills the public
 * fields and calls AddHandle, AddJob and SetStdHandles; BuildAttributeList then counts the
 * attributes needed, sizes and initialises storage, adds each value in a fixed order, and points
 * startup_info at the result. Every list call goes through api_, so tests can record or fail them,
 * while SystemAttributeListApi forwards to the system. The destructor deletes the list only if it
 * was initialised.
 */
#include "sandbox/win/src/launch_attributes.h"

#include <algorithm>

#include "base/logging.h"

namespace sandbox {

namespace {

// The system headers of the toolchain do not name all of these.
constexpr DWORD_PTR kMitigationPolicy = 0x20007;
constexpr DWORD_PTR kComponentFilter = 0x2001A;
constexpr DWORD_PTR kChildProcessPolicy = 0x2000E;
constexpr DWORD_PTR kHandleList = 0x20002;
constexpr DWORD_PTR kJobList = 0x2000D;
constexpr DWORD_PTR kSecurityCapabilities = 0x20009;
constexpr DWORD_PTR kAllApplicationPackagesPolicy = 0x2000F;
// The policy values written for restrict_child_process and all_app_packages_opt_out.
constexpr DWORD kChildProcessRestricted = 1;
constexpr DWORD kAllApplicationPackagesOptOut = 1;

// Both sizes are those of a 64-bit build; the security capabilities attribute is passed with the
// 24-byte size.
static_assert(sizeof(STARTUPINFOEXW) == 112);
static_assert(sizeof(SECURITY_CAPABILITIES) == 24);

class SystemAttributeList : public AttributeListApi {
 public:
  BOOL Initialize(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, SIZE_T* size) override {
    return ::InitializeProcThreadAttributeList(list, count, 0, size);
  }
  BOOL Update(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute, void* value, SIZE_T size) override {
    return ::UpdateProcThreadAttribute(list, 0, attribute, value, size, nullptr, nullptr);
  }
  void Delete(LPPROC_THREAD_ATTRIBUTE_LIST list) override { ::DeleteProcThreadAttributeList(list); }
};

// Compares only the low 32 bits: 0x1fffffff4 is rejected like 0xfffffff4, while 0xfffffff0 passes.
bool IsHandleToInherit(HANDLE handle) {
  const uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  return handle != nullptr && low < 0xfffffff4u;
}

}  // namespace

AttributeListApi* SystemAttributeListApi() {
  // Created on first use and never destroyed, so the pointer stays valid for the rest of the
  // process; a function-local static is initialised once even with concurrent callers.
  static SystemAttributeList* api = new SystemAttributeList();
  return api;
}

LaunchAttributes::LaunchAttributes(AttributeListApi* api) : api_(api) {
  // cb must be the size of the extended block, 112 bytes here, for process creation to read the
  // attribute list.
  startup_info.StartupInfo.cb = sizeof(startup_info);
}

LaunchAttributes::~LaunchAttributes() {
  // Only a list Initialize accepted is deleted; the storage itself is freed by list_storage_.
  if (list_initialized_) api_->Delete(startup_info.lpAttributeList);
}

void LaunchAttributes::AddHandle(HANDLE handle) {
  if (!IsHandleToInherit(handle)) return;
  // The linear search keeps the first occurrence, so handles stay in the order first added.
  if (std::find(handle_list.begin(), handle_list.end(), handle) != handle_list.end()) return;
  handle_list.push_back(handle);
}

void LaunchAttributes::AddJob(HANDLE job) { job_list.push_back(job); }

void LaunchAttributes::SetStdHandles(HANDLE stdout_value, HANDLE stderr_value) {
  stdout_handle = stdout_value;
  stderr_handle = stderr_value;
  AddHandle(stdout_value);
  if (stderr_value != stdout_value) AddHandle(stderr_value);
}

bool LaunchAttributes::BuildAttributeList() {
  // list_initialized_ is set before the values are added, so after a failed update a further call
  // is refused too; only a failure in sizing or initialising allows another try.
  if (list_initialized_) {
    LOG(ERROR) << "attribute list already built";
    return false;
  }
  const bool mitigations = mitigation_words[0] != 0 || mitigation_words[1] != 0;
  // One slot per attribute added below, and each condition must match the one guarding its update.
  // Example: only mitigation_words[0] set gives a count of 1.
  const DWORD count = (mitigations ? 1 : 0) + (component_filter ? 1 : 0) + (restrict_child_process ? 1 : 0) +
                      (handle_list.empty() ? 0 : 1) + (job_list.empty() ? 0 : 1) + (security_capabilities ? 1 : 0) +
                      (all_app_packages_opt_out ? 1 : 0);
  SIZE_T size = 0;
  // Sizing call: its return value is ignored and only the reported size is used; zero counts as
  // failure with whatever last error the call left.
  api_->Initialize(nullptr, count, &size);
  if (size == 0) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "InitializeProcThreadAttributeList: no size, " << error;
    ::SetLastError(error);
    return false;
  }
  // The list lives inside this zero-filled storage, so the vector must not be resized once the
  // list is built.
  list_storage_.assign(size, 0);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage_.data());
  if (!api_->Initialize(list, count, &size)) {
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "InitializeProcThreadAttributeList: " << error;
    ::SetLastError(error);
    return false;
  }
  list_initialized_ = true;
  startup_info.lpAttributeList = list;

  DWORD added = 0;
  auto update = [&](DWORD_PTR attribute, void* value, SIZE_T value_size) {
    // Counts attempts, not successes: a component filter refused as unsupported still counts, so
    // the final CHECK holds when the build goes on past it.
    ++added;
    if (api_->Update(list, attribute, value, value_size)) return true;
    const DWORD error = ::GetLastError();
    LOG(ERROR) << "UpdateProcThreadAttribute(0x" << std::hex << attribute << "): " << std::dec << error;
    // The caller reports the failing call's error.
    ::SetLastError(error);
    return false;
  };
  if (mitigations) {
    // The mitigation attribute takes one or two 64-bit words; any other size is fatal.
    CHECK(mitigation_size == 8 || mitigation_size == 16);
    if (!update(kMitigationPolicy, mitigation_words, mitigation_size)) return false;
  }
  // Older systems do not know the component filter; the child then starts without it.
  if (component_filter && !update(kComponentFilter, &component_filter, sizeof(component_filter)) &&
      ::GetLastError() != ERROR_NOT_SUPPORTED) {
    return false;
  }
  if (restrict_child_process) {
    child_process_policy_ = kChildProcessRestricted;
    if (!update(kChildProcessPolicy, &child_process_policy_, sizeof(child_process_policy_))) return false;
  }
  if (!handle_list.empty()) {
    // The byte size is the handle count times the handle size, e.g. three handles give 24 bytes in
    // a 64-bit build.
    if (!update(kHandleList, handle_list.data(), handle_list.size() * sizeof(HANDLE))) return false;
    // Standard handles and inheritance are turned on only with a non-empty handle list; stdin is
    // null, and the std handles are used as stored even if AddHandle skipped one.
    startup_info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup_info.StartupInfo.hStdInput = nullptr;
    startup_info.StartupInfo.hStdOutput = stdout_handle;
    startup_info.StartupInfo.hStdError = stderr_handle;
    inherit_handles = true;
  }
  if (!job_list.empty() && !update(kJobList, job_list.data(), job_list.size() * sizeof(HANDLE))) return false;
  if (security_capabilities &&
      !update(kSecurityCapabilities, security_capabilities->get(), sizeof(SECURITY_CAPABILITIES))) {
    return false;
  }
  if (all_app_packages_opt_out) {
    all_app_packages_policy_ = kAllApplicationPackagesOptOut;
    if (!update(kAllApplicationPackagesPolicy, &all_app_packages_policy_, sizeof(all_app_packages_policy_))) {
      return false;
    }
  }
  // Catches a count term and an update condition drifting apart.
  CHECK(added == count);
  return true;
}

}  // namespace sandbox
