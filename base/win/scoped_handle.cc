#include "base/win/scoped_handle.h"

#include "base/logging.h"
#include "base/win/handle_verifier.h"

namespace base::win {

void CloseHandleChecked(HANDLE handle) {
  // The verifier ends the process itself when the close fails.
  CHECK(GetHandleVerifierInstance()->CloseHandle(handle));
}

}  // namespace base::win
