#pragma once

// The on-disk spelling of a name in a folder, found ignoring letter case as Windows would.
//
// Looking a name up by reading its folder costs the size of the folder, so filling a folder of N
// new files one name at a time would cost N². Large folders are therefore read once and their
// names kept by fold key; the kernel's change notifications for each kept folder keep the names
// current, whoever changes the folder, and a lost notification drops every kept folder. Small
// folders cost little to read and are many: they are read at each lookup, except that the names
// of the last few read serve again while the folder's change time shows it unchanged.

#include <string>
#include <string_view>

namespace zx::platform::fs {

// The name in the Linux folder `dir` that equals `name` ignoring letter case ("" when none);
// the first in byte order when several do.
std::string FindNameIgnoringCase(const std::string& dir, std::string_view name);

}  // namespace zx::platform::fs
