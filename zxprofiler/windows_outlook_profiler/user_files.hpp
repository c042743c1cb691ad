#pragma once

// Which of the files that an account's stored values name the removal may delete. An installer
// may run the tool elevated while those values are the user's own to change: they must not make
// it delete anything else.

#include <string>

namespace zx::zxprofiler::windows_outlook_profiler {

// A regular file, not a link, ending in ".pst" or ".ost" (in either case), that lies inside the
// user's profile folder (%USERPROFILE%) once every link on the way is followed.
bool IsUsersDataFile(const std::string& path);

// A name that stays one element of a path: not empty, no separator, no "..", no ":" and no
// control character.
bool IsOnePathElement(const std::string& name);

}  // namespace zx::zxprofiler::windows_outlook_profiler
