/*
 * Splits and joins Windows paths purely as strings, treating backslash and slash alike and never
 * touching the file system. DirName and BaseName first ignore trailing separators, so "C:\a\b\"
 * behaves as "C:\a\b".
 */
#include "base/files/file_path.h"

namespace base {
namespace {
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
}  // namespace

FilePath FilePath::DirName() const {
  size_t end = path_.size();
  while (end > 0 && IsSeparator(path_[end - 1])) --end;
  // When only separators remain, the search looks at index 0 alone, so "\" finds slash 0 and
  // returns the root "\", while an empty path finds nothing and returns ".".
  size_t slash = path_.find_last_of(L"\\/", end == 0 ? 0 : end - 1);
  if (slash == std::wstring::npos) return FilePath(L".");
  size_t cut = slash;
  while (cut > 0 && IsSeparator(path_[cut - 1])) --cut;
  // Keep the separator of a drive root ("C:\").
  if (cut == 2 && path_[1] == L':') return FilePath(std::wstring_view(path_).substr(0, 3));
  if (cut == 0) return FilePath(std::wstring_view(path_).substr(0, 1));
  return FilePath(std::wstring_view(path_).substr(0, cut));
}

FilePath FilePath::BaseName() const {
  size_t end = path_.size();
  while (end > 0 && IsSeparator(path_[end - 1])) --end;
  const size_t slash = end == 0 ? std::wstring::npos : path_.find_last_of(L"\\/", end - 1);
  const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  return FilePath(std::wstring_view(path_).substr(start, end - start));
}

FilePath FilePath::Append(std::wstring_view component) const {
  // An empty path returns the component unchanged, leading separators included.
  if (path_.empty()) return FilePath(component);
  std::wstring joined = path_;
  if (!IsSeparator(joined.back())) joined.push_back(L'\\');
  while (!component.empty() && IsSeparator(component.front())) component.remove_prefix(1);
  joined.append(component);
  return FilePath(joined);
}

}  // namespace base
