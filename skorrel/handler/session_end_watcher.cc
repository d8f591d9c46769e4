/*
 * Watches for the end of the Windows session with a hidden window on a thread of its own, calling
 * the virtual SessionEnding hook on WM_ENDSESSION. Run registers a class, creates the window with
 * this as its create parameter, publishes it in the atomic window_ and sets started_. It then
 * pumps messages until the window procedure clears window_ on WM_DESTROY, and sets stopped_ when
 * the loop ends. The destructor waits for start, posts WM_CLOSE and joins the thread.
 */
#include "skorrel/handler/session_end_watcher.h"

#include "base/logging.h"

namespace skorrel {

namespace {
constexpr wchar_t kWindowClassName[] = L"skorrel_SessionEndWatcher";
}  // namespace

SessionEndWatcher::SessionEndWatcher()
    : started_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), stopped_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  CHECK(started_.is_valid() && stopped_.is_valid());
  // SessionEnding() is only ever called in answer to WM_ENDSESSION, which the system sends
  // long after the derived object is complete.
  thread_.Set(::CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr));
  // Both events are set on failure so that WaitForStart and WaitForStop return at once instead of
  // blocking forever.
  if (!thread_.is_valid()) {
    PLOG(ERROR) << "CreateThread";
    ::SetEvent(started_.get());
    ::SetEvent(stopped_.get());
  }
}

SessionEndWatcher::~SessionEndWatcher() {
  if (!thread_.is_valid()) return;
  // Waiting for start guarantees window_ has been published; reading it earlier could see null,
  // skip WM_CLOSE, and leave the join below waiting on a loop that never ends.
  WaitForStart();
  if (HWND window = window_.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
  ::WaitForSingleObject(thread_.get(), INFINITE);
}

void SessionEndWatcher::WaitForStart() { ::WaitForSingleObject(started_.get(), INFINITE); }
void SessionEndWatcher::WaitForStop() { ::WaitForSingleObject(stopped_.get(), INFINITE); }

DWORD WINAPI SessionEndWatcher::ThreadMain(void* context) {
  static_cast<SessionEndWatcher*>(context)->Run();
  return 0;
}

void SessionEndWatcher::Run() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClassName;
  const ATOM atom = ::RegisterClassExW(&window_class);
  if (!atom) {
    PLOG(ERROR) << "RegisterClass";
    ::SetEvent(started_.get());
    ::SetEvent(stopped_.get());
    return;
  }

  HWND window = ::CreateWindowExW(0, MAKEINTATOM(atom), nullptr, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, this);
  if (!window) PLOG(ERROR) << "CreateWindow";
  window_.store(window);
  ::SetEvent(started_.get());

  if (window) {
    MSG message;
    // The window procedure clears window_ on WM_DESTROY; that ends the loop.
    while (window_.load()) {
      // GetMessageW returns 0 for WM_QUIT and -1 on error, and either one ends the loop.
      const BOOL result = ::GetMessageW(&message, window, 0, 0);
      if (result <= 0) break;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  ::SetEvent(stopped_.get());
  // If the loop ended without WM_DESTROY, the window still exists and is destroyed here. The
  // exchange leaves window_ null either way.
  if (HWND remaining = window_.exchange(nullptr)) ::DestroyWindow(remaining);
  ::UnregisterClassW(MAKEINTATOM(atom), instance);
}

LRESULT CALLBACK SessionEndWatcher::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages that arrive before WM_CREATE find no watcher in the user data and go to
  // DefWindowProcW.
  if (message == WM_CREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return 0;
  }
  auto* watcher = reinterpret_cast<SessionEndWatcher*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (watcher) {
    // A nonzero wparam means the session is really ending. The window then closes itself, and
    // default handling of WM_CLOSE destroys it, which leads to WM_DESTROY and ends the loop.
    if (message == WM_ENDSESSION && wparam) {
      watcher->SessionEnding();
      ::PostMessageW(window, WM_CLOSE, 0, 0);
    } else if (message == WM_DESTROY) {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      // Clearing the user data first sends any later message straight to DefWindowProcW without
      // touching the watcher.
      watcher->window_.store(nullptr);
      return 0;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace skorrel
