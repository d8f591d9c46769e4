#ifndef TESTING_UNIX_LINK_H_
#define TESTING_UNIX_LINK_H_

// Links made on Wine's unix side, as links a program under test must not follow look from
// inside Wine (the file system resolves them like a junction or a symbolic link on Windows).

#include <string>

namespace testing_support {

// Whether this process runs under Wine, where unix links can be made.
bool CanMakeUnixLinks();

// The unix path Wine maps `path` to; empty when there is none.
std::string UnixPath(const std::wstring& path);

// Makes `link` (a Windows path, with no space in its unix form) a unix symbolic link to `target`
// (a unix path, absolute or relative to the link's folder, with no space). The target must exist:
// the link counts as made once its name leads there.
bool MakeUnixLink(const std::string& target, const std::wstring& link);

}  // namespace testing_support

#endif  // TESTING_UNIX_LINK_H_
