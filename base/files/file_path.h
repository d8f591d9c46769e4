#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <string>
#include <string_view>

namespace base {

// A Windows path held as the system's wide string.
class FilePath {
 public:
  FilePath() = default;
  explicit FilePath(std::wstring_view path) : path_(path) {}

  const std::wstring& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  // The path without its last component and trailing separator ("C:\a\b" -> "C:\a").
  FilePath DirName() const;
  // The last component ("C:\a\b" -> "b").
  FilePath BaseName() const;
  // Joins with one backslash.
  FilePath Append(std::wstring_view component) const;

  bool operator==(const FilePath& other) const = default;

 private:
  std::wstring path_;
};

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
