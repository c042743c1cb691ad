#pragma once

// Where the product's logs, stores and certificates lie on this machine: the patterns of every
// drive's user folders and of both places of the machine-wide data folder, and their expansion.

#include <string>
#include <vector>

namespace zx::diagpack {

// The letters whose drive root answers a status query, in order.
std::vector<std::string> availableDriveLetters();
// SystemDrive (else "C:") with a backslash at the end.
std::string systemDriveRoot();
std::vector<std::string> getPatterns();
// Every match of the patterns in pattern order, each absolute path once. The walk follows no
// symbolic link and enters no mount point below a pattern's fixed part: the collector runs
// elevated over every user's folders.
std::vector<std::string> unGlob(const std::vector<std::string>& patterns);

}  // namespace zx::diagpack
