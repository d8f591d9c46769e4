#ifndef BASE_WIN_THREAD_NAME_H_
#define BASE_WIN_THREAD_NAME_H_

namespace base::win {

// Names the calling thread for debuggers and crash reports, where the system supports it.
void SetCurrentThreadName(const wchar_t* name);

}  // namespace base::win

#endif  // BASE_WIN_THREAD_NAME_H_
