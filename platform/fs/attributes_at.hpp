#pragma once

// Extended attributes of an entry named relative to an open folder, so that reading them for
// every entry of a listing costs one lookup of one name, however deep the folder lies. Kernels
// without the calls that take a folder get the entry's whole path instead.

#include <sys/types.h>

#include <string>

namespace zx::platform::fs {

// As lgetxattr (links are not followed) of the entry `name` of the open folder `dirfd`, whose
// own path is `folder`: the byte count, or -1 with errno set.
ssize_t GetAttributeAt(int dirfd, const std::string& folder, const std::string& name, const char* attribute,
                       void* value, std::size_t size);

namespace testing {
// Has the call above take the entry's whole path, as on a kernel without the folder-relative
// calls.
void UseWholePaths(bool whole);
}  // namespace testing

}  // namespace zx::platform::fs
