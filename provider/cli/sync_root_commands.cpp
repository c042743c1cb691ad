// sync-root list, unregister and info, and detect-bad-paths.

#include "provider/cli/sync_root_commands.hpp"

#include <fmt/format.h>

#include "common/context.hpp"
#include "platform/fs/paths.hpp"
#include "provider/cldapi/printers.hpp"
#include "provider/cldapi/sync_root.hpp"
#include "provider/cli/info_commands.hpp"
#include "provider/osutil/segment.hpp"
#include "provider/start/register.hpp"
#include "provider/start/startup.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::cli {

namespace {

// The command's own COM thread, for the storage-provider registry. A fatal record on the way
// ends the process without stopping it.
class CommandCOMThread {
 public:
  CommandCOMThread() : com_(zx::with_cancel(zx::Context())) {
    storageapi::MainCOM(com_.ctx, zx::log::Entry().WithField("component", "CLI_COM")).Wait();
  }
  CommandCOMThread(const CommandCOMThread&) = delete;
  CommandCOMThread& operator=(const CommandCOMThread&) = delete;
  // The thread ends with its context; Cleanup waits for that end, so the cancel goes first.
  void Stop() {
    com_.cancel(zx::Error("command done"));
    storageapi::Cleanup();
  }

 private:
  zx::Cancellable com_;
};

}  // namespace

void runSyncRootList() {
  CommandCOMThread com;
  if (auto listed = storageapi::ListCurrentSyncRoots(); !listed)
    zx::log::Entry().WithError(listed.error()).Fatal("[CLI] Error winrt-list sync roots");
  com.Stop();
}

void runSyncRootUnregister(const UnregisterOptions& o) {
  CommandCOMThread com;
  std::string syncRoot;
  if (!o.path.empty()) {
    syncRoot = platform::fs::Clean(o.path);
  } else {
    auto defaultRoot = start::GetSyncRootPath(o.userID);
    if (!defaultRoot)
      zx::log::Entry()
          .WithField("userID", o.userID)
          .WithError(defaultRoot.error())
          .Fatal("[CLI] failed to get sync root path for user");
    syncRoot = *defaultRoot;
  }
  const zx::log::Entry log = zx::log::Entry()
                                 .WithField("userID", o.userID)
                                 .WithField("syncRootPath", o.path)
                                 .WithField("cleanSyncRootPath", syncRoot);
  if (auto removed = start::UnregisterRemoveAll(syncRoot, o.userID, log); !removed)
    log.WithError(removed.error()).Fatal("[CLI] Error unregistering sync root");
  com.Stop();
}

void printSyncRootInfoCLI(const std::string& syncRootPath, const std::string& userID, const zx::log::Entry& logEntry) {
  auto info = cldapi::CfGetSyncRootInfoByPath(syncRootPath, static_cast<std::uint32_t>(userID.size()), logEntry);
  if (!info)
    logEntry.WithField("syncRootPath", syncRootPath)
        .WithField("userID", userID)
        .WithError(info.error())
        .Fatal("[CLI] failed to get sync root info");
  logEntry.WithField("syncRootInfo", cldapi::String(*info)).Info("[CLI]");
}

std::vector<badPathMatch> collectBadPathMatches(const std::vector<kernel32::EntryPath>& paths) {
  std::vector<badPathMatch> matches;
  for (const auto& entry : paths) {
    // A volume root's last element is the separator itself, which is refused as a character.
    const std::string segment = platform::fs::Base(entry.Path);
    if (auto valid = osutil::ValidateWindowsPathSegment(segment); !valid)
      matches.push_back({entry.Path, segment, valid.error().message()});
  }
  return matches;
}

zx::Status detectBadPaths(const std::string& scanPath, std::ostream& writer, zx::log::Entry& logEntry) {
  auto tree = kernel32::GetSubTreePathsNoCallback(scanPath, logEntry);
  if (!tree) return zx::fail(tree.error().wrap("failed to enumerate subtree"));
  const auto matches = collectBadPathMatches(*tree);
  if (matches.empty()) {
    if (!(writer << "no invalid Windows path segments found\n" << std::flush))
      return zx::fail("failed to print summary");
    return {};
  }
  if (auto done = printWithDelimln(writer, ",", "path", "segment", "reason"); !done) return done;
  for (const auto& m : matches)
    if (auto done = printWithDelimln(writer, ",", m.Path, m.Segment, m.Reason); !done) return done;
  if (!(writer << fmt::format("found {} invalid path(s)\n", matches.size()) << std::flush))
    return zx::fail("failed to print invalid path count");
  return {};
}

zx::Status runDetectBadPaths(const DetectBadPathsOptions& o, std::ostream& out) {
  std::string scanPath;
  if (!o.path.empty()) {
    scanPath = platform::fs::Clean(o.path);
  } else if (o.userID.empty()) {
    return zx::fail("either --path or --user-id is required");
  } else {
    auto root = start::GetSyncRootPath(o.userID);
    if (!root) return zx::fail(root.error().wrap(fmt::format("failed to get sync root path for user {}", o.userID)));
    scanPath = *root;
  }
  zx::log::Entry log = zx::log::Entry().WithField("userID", o.userID).WithField("scanPath", scanPath);
  return detectBadPaths(scanPath, out, log);
}

}  // namespace zx::skyfold::cli
