#ifndef OSTREL_APP_INSTALL_DETAILS_H_
#define OSTREL_APP_INSTALL_DETAILS_H_

#include <string>
#include <string_view>

#include "ostrel/app/install_details_payload.h"

namespace ostrel {

// The install facts the companion library supplies, read in place from its payload.
class InstallDetails {
 public:
  explicit InstallDetails(const InstallDetailsPayload* payload) : payload_(payload) {}

  // The process-wide instance; Get() before SetForProcess() is a broken contract.
  static void SetForProcess(const InstallDetailsPayload* payload);
  static const InstallDetails& Get();
  static const InstallDetails* GetIfSet();

  std::wstring_view install_suffix() const;
  std::wstring_view channel() const;
  bool is_extended_stable_channel() const;

 private:
  const InstallDetailsPayload* payload_;
};

}  // namespace ostrel

#endif  // OSTREL_APP_INSTALL_DETAILS_H_
