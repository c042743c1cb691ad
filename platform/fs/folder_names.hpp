#pragma once

// The on-disk spelling of a name in a folder, found ignoring letter case as Windows would.
//
// Looking a name up by reading its folder costs the size of the folder, so filling a folder of N
// new files one name at a time would cost N². Large folders are therefore read once and their
// names kept by fold key; the kernel's change notifications for each kept folder keep the names
// current, whoever changes the folder, and a lost notification drops every kept folder. Small
// folders cost little to read and are many: they are read at each lookup, except that the names
// of the last few read serve again while the folder's change time shows it unchanged.

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <string_view>

namespace zx::platform::fs {

// What a caller that has just looked at the folder learnt of it, so that the lookup does not
// stat it again: its lstat and a time taken before that lstat. Used when the lstat shows a
// folder; a link is followed by a stat of the lookup's own.
struct FolderSeen {
  struct stat st;
  timespec before;
};

// The name in the Linux folder `dir` that equals `name` ignoring letter case ("" when none);
// the first in byte order when several do.
std::string FindNameIgnoringCase(const std::string& dir, std::string_view name, const FolderSeen* seen = nullptr);

}  // namespace zx::platform::fs
