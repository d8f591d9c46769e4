#ifndef SANDBOX_WIN_SRC_POLICY_REPORT_H_
#define SANDBOX_WIN_SRC_POLICY_REPORT_H_

// A diagnostic picture of one running policy, handed to the main library as JSON text.

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/win/src/app_container.h"
#include "sandbox/win/src/ipc_tags.h"
#include "sandbox/win/src/mitigation_flags.h"
#include "sandbox/win/src/policy_table.h"
#include "sandbox/win/src/process_mitigations.h"
#include "sandbox/win/src/sandbox_policy_base.h"
#include "sandbox/win/src/sandbox_types.h"

namespace sandbox {

// The rules of `tag`'s program in `table`, one string per rule: its conditions, " -> " and its
// action. Whatever lies outside the table ends the list.
std::vector<std::string> RuleStrings(const PolicyTable& table, IpcTag tag);

class PolicyReport {
 public:
  // Copies what the report shows of `policy`, running as process `process_id`.
  PolicyReport(DWORD process_id, SandboxPolicy* policy);

  // The report as compact JSON, built on the first call.
  virtual const std::string& ToJson();
  virtual ~PolicyReport();
  PolicyReport(const PolicyReport&) = delete;
  PolicyReport& operator=(const PolicyReport&) = delete;

 private:
  struct AppContainerPicture {
    std::string sid;
    std::vector<std::string> capabilities;
    std::vector<std::string> initial_capabilities;
    AppContainerType type;
  };

  DWORD process_id_;
  std::string tag_;
  TokenLevel lockdown_level_;
  JobLevel job_level_;
  IntegrityLevel desired_integrity_level_;
  MitigationFlags desired_mitigations_;
  CreationPolicy platform_mitigations_;
  std::optional<AppContainerPicture> app_container_;
  std::unique_ptr<PolicyTable> policy_table_;
  std::vector<IpcTag> served_tags_;
  bool csrss_connected_;
  bool zero_appshim_;
  CloseHandleSettings close_handles_;
  std::optional<std::string> json_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_REPORT_H_
