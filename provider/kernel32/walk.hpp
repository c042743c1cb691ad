#pragma once

// Listings and subtree walks with the platform's find functions that take only what is on disk,
// so that walking a sync root never has the cloud-files filter ask the provider to populate a
// folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace zx::skyfold::kernel32 {

inline constexpr std::size_t maxIteration = 1000000;

inline constexpr std::uint32_t findExInfoBasic = 1;
inline constexpr std::uint32_t findExSearchNameMatch = 0;
inline constexpr std::uint32_t findFirstExLargeFetch = 2;
inline constexpr std::uint32_t FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY = 4;

struct findEntry {
  std::string Name;
  bool IsDir = false;
  // The reparse tag of a reparse point, else 0.
  std::uint32_t ReparseTag = 0;
};

struct EntryPath {
  std::string Path;
  bool IsDir = false;
};

// One folder's entries without "." and "..", in the platform's order. The path is clean and
// absolute: a Windows path in drive-letter form, or a Linux path that starts with "/". `bound` is the number of
// find-next calls allowed before the end must be reached; tests lower it.
zx::Result<std::vector<findEntry>> GetEntriesWithInfoNoCallback(std::string_view cleanRequestPath,
                                                                std::size_t bound = maxIteration);

// The tree under `path` in depth-first pre-order: the root first, every folder followed by its
// whole subtree, siblings in listing order. Junctions and directory links are listed but not
// entered, so a walk stays inside its root and ends. One folder that cannot be listed fails the
// whole walk. The find's helper threads list folders ahead of the walk, each folder once, and
// none is still being listed when the walk returns. Adds its fields to `logContext` and writes
// its debug records through it.
zx::Result<std::vector<EntryPath>> GetSubTreePathsNoCallback(std::string_view path, zx::log::Entry& logContext);

}  // namespace zx::skyfold::kernel32
