#pragma once

// The sync-root commands and the scan for names Windows cannot hold. They talk to the platform
// directly, never to a running provider, so they work whether it runs or not. list, unregister
// and info end the process themselves with a fatal record on any failure.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/kernel32/walk.hpp"

namespace zx::skyfold::cli {

void runSyncRootList();

struct UnregisterOptions {
  std::string userID;
  std::string path;  // empty: the user's default sync root
};
void runSyncRootUnregister(const UnregisterOptions& options);

// The root's standard information as one "[CLI]" record; the user id's length is the identity
// length the root must have been registered with.
void printSyncRootInfoCLI(const std::string& syncRootPath, const std::string& userID, const zx::log::Entry& logEntry);

struct badPathMatch {
  std::string Path;
  std::string Segment;
  std::string Reason;
};

// The last element of every path that Windows would refuse, in the order given.
std::vector<badPathMatch> collectBadPathMatches(const std::vector<kernel32::EntryPath>& paths);
zx::Status detectBadPaths(const std::string& scanPath, std::ostream& writer, zx::log::Entry& logEntry);

struct DetectBadPathsOptions {
  std::string path;
  std::string userID;
};
zx::Status runDetectBadPaths(const DetectBadPathsOptions& options, std::ostream& out);

}  // namespace zx::skyfold::cli
