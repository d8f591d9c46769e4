#include "ostrel/app/message_only_window.h"

#include <map>
#include <mutex>

#include "base/at_exit_registry.h"
#include "base/logging.h"
#include "ostrel/app/process_preparation.h"

namespace ostrel {
namespace {

HMODULE OwnModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const wchar_t*>(&OwnModule), &module);
  return module;
}

// Windows are reached from the thread that owns them only, so the map needs no lock. Held by
// pointer: a thread_local with a destructor is unsafe with this toolchain.
thread_local std::map<HWND, MessageOnlyWindow*>* t_windows = nullptr;

std::map<HWND, MessageOnlyWindow*>& ThreadWindows() {
  if (!t_windows) t_windows = new std::map<HWND, MessageOnlyWindow*>();
  return *t_windows;
}

// Removes the entries `forget` picks. Nothing frees a thread's map when the thread ends, so the
// map goes with the thread's last window.
template <typename Predicate>
void ForgetWindows(Predicate forget) {
  if (!t_windows) return;
  std::erase_if(*t_windows, forget);
  if (t_windows->empty()) {
    delete t_windows;
    t_windows = nullptr;
  }
}

void UnregisterWindowClass(void* instance) {
  ::UnregisterClassW(kMessageOnlyWindowClass, static_cast<HINSTANCE>(instance));
}

}  // namespace

MessageOnlyWindow::~MessageOnlyWindow() {
  if (window_) ::DestroyWindow(window_);
}

bool MessageOnlyWindow::DoCreate(MessageCallback callback, const wchar_t* window_name) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    const HINSTANCE instance = OwnModule();
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &MessageOnlyWindow::WindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kMessageOnlyWindowClass;
    if (!::RegisterClassExW(&window_class)) {
      PLOG(ERROR) << "Failed to register the window class for a message-only window";
      LOG(FATAL) << "System resource exhausted.";
    }
    base::AtExitRegistry::RegisterCallback(&UnregisterWindowClass, instance);
  });

  message_callback_ = std::move(callback);
  window_ = ::CreateWindowExW(0, kMessageOnlyWindowClass, window_name, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              OwnModule(), this);
  if (!window_) {
    const DWORD error = ::GetLastError();
    // A creation refused in WM_CREATE need not be followed by WM_DESTROY; no entry may outlive it.
    ForgetWindows([this](const auto& entry) { return entry.second == this; });
    ::SetLastError(error);
    if (error == ERROR_NOT_ENOUGH_MEMORY) EndProcessOutOfMemory(0);
    PLOG(ERROR) << "Failed to create a message-only window";
    return false;
  }
  return true;
}

LRESULT CALLBACK MessageOnlyWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) {
    // Any code of the process may create a window of this class; only one made by Create()
    // carries its owner.
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    if (create && create->lpCreateParams) {
      ThreadWindows()[hwnd] = static_cast<MessageOnlyWindow*>(create->lpCreateParams);
    }
  }
  // Only WM_CREATE makes a thread's map: the messages that follow a window's WM_DESTROY must not
  // bring it back.
  if (!t_windows) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  auto it = t_windows->find(hwnd);
  if (it == t_windows->end()) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  MessageOnlyWindow* self = it->second;
  if (message == WM_DESTROY) {
    ForgetWindows([hwnd](const auto& entry) { return entry.first == hwnd; });
    self->window_ = nullptr;
  }
  LRESULT result = 0;
  if (self->message_callback_ && self->message_callback_(message, wparam, lparam, &result)) return result;
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

bool MessageOnlyWindow::ThreadHasWindowMapForTesting() { return t_windows != nullptr; }

}  // namespace ostrel
