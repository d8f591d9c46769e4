#include "base/win/scoped_handle.h"

#include "base/logging.h"

namespace base::win {

void CloseHandleChecked(HANDLE handle) {
  if (!::CloseHandle(handle)) {
    PLOG(ERROR) << "CloseHandle";
    CHECK(false) << "closing a handle failed";
  }
}

}  // namespace base::win
