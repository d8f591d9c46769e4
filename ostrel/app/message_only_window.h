#ifndef OSTREL_APP_MESSAGE_ONLY_WINDOW_H_
#define OSTREL_APP_MESSAGE_ONLY_WINDOW_H_

#include <windows.h>

#include <functional>
#include <string>

namespace ostrel {

inline constexpr wchar_t kMessageOnlyWindowClass[] = L"Ostrel_MessageWindow";

// A message-only window of the program's own class, owned by the thread that creates it. The
// class is registered on first use and unregistered when the current at-exit registry ends.
class MessageOnlyWindow {
 public:
  // Answers whether it handled the message; unhandled messages get default processing.
  using MessageCallback = std::function<bool(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result)>;

  MessageOnlyWindow() = default;
  ~MessageOnlyWindow();
  MessageOnlyWindow(const MessageOnlyWindow&) = delete;
  MessageOnlyWindow& operator=(const MessageOnlyWindow&) = delete;

  bool Create(MessageCallback callback) { return DoCreate(std::move(callback), nullptr); }
  // A named window can be found by other processes (FindWindowEx with HWND_MESSAGE).
  bool CreateNamed(MessageCallback callback, const std::wstring& window_name) {
    return DoCreate(std::move(callback), window_name.c_str());
  }

  HWND hwnd() const { return window_; }

  // Whether the calling thread still holds its window map.
  static bool ThreadHasWindowMapForTesting();

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  bool DoCreate(MessageCallback callback, const wchar_t* window_name);

  MessageCallback message_callback_;
  HWND window_ = nullptr;
};

}  // namespace ostrel

#endif  // OSTREL_APP_MESSAGE_ONLY_WINDOW_H_
