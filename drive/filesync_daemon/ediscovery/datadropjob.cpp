/*
 * Manages the drop folder of an export job: creates it, and removes it on abort or, for a job with
 * a SIEM address, on cancel. Prepare builds the store files in a temporary folder and renames it
 * to DropDir as its last step. Before deleting a folder, the code looks at its entries to tell
 * whether a job made it, and answers ErrNotAJobFolder if not. A folder that does not exist counts
 * as already removed, so removal can be repeated.
 */
#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "drive/filesync_daemon/ediscovery/export_store.hpp"
#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;

DataDropJob::DataDropJob(std::string dropDir, collection::ID id, std::vector<std::string> users, bool includeEmails,
                         bool includeFiles, bool includeLogs, bool includeACLReport, bool includeAllVersions,
                         std::string start, std::string end, std::string siemServerAddress)
    : ID(id),
      Users(std::move(users)),
      DropDir(std::move(dropDir)),
      siemServerAddress(std::move(siemServerAddress)),
      includeEmails(includeEmails),
      includeFiles(includeFiles),
      includeLogs(includeLogs),
      includeACLReport(includeACLReport),
      includeAllVersions(includeAllVersions),
      start(std::move(start)),
      end(std::move(end)),
      cancelled_(with_cancel(Context())) {}

namespace {

// The store files are the job's mark: a folder without them was not made by the job.
bool holdsStoreFiles(const std::vector<pfs::FileInfo>& entries) {
  // Names are compared without regard to case, and a directory with a matching name does not
  // count. Both files must be there; other entries do not matter, since a running job adds its
  // output.
  auto has = [&](std::string_view name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const pfs::FileInfo& e) { return !e.is_dir && pfs::EqualFold(e.name, name); });
  };
  return has(kJobDBName) && has(kJobDBAdminName);
}

// A missing folder counts as removed.
Result<std::optional<std::vector<pfs::FileInfo>>> entriesOf(const std::string& path) {
  // Three outcomes: the entries, an empty optional for a folder that does not exist, or an error.
  // Callers must test the Result first and the optional second.
  auto entries = pfs::ReadDir(path);
  if (entries) return std::optional(std::move(*entries));
  if (osutil::StatErrNotFound(entries.error())) return std::optional<std::vector<pfs::FileInfo>>();
  return fail(entries.error());
}

// What an earlier, failed Prepare left: nothing but (some of) the two store files.
Status removeLeftoverTmp(const std::string& path) {
  auto entries = entriesOf(path);
  if (!entries) return fail(entries.error());
  if (!*entries) return {};
  for (const auto& e : **entries) {
    // Stricter than the check for DropDir: a single foreign entry stops the removal. An empty
    // folder or one with just one store file passes, as Prepare may have failed at either point.
    if (e.is_dir || !(pfs::EqualFold(e.name, kJobDBName) || pfs::EqualFold(e.name, kJobDBAdminName)))
      return fail(Error(ErrNotAJobFolder, fmt::format("{}: {}", ErrNotAJobFolder.text, path)));
  }
  return pfs::RemoveTree(path);
}

}  // namespace

// Cancellation is signalled before the folder goes. Without a SIEM address the folder and what was
// exported so far stay. A failed removal can only be logged, as there is no result to return it
// in.
void DataDropJob::Cancel() {
  cancelled_.cancel();
  if (siemServerAddress.empty()) return;
  // The logs go to the SIEM receiver only: nothing is kept on this machine.
  if (auto removed = removeDropDir(); !removed) {
    logging::Entry().WithField("err", removed.error()).Error("could not remove tmp directory for siem_logger");
  }
}

Status DataDropJob::removeDropDir() const {
  auto entries = entriesOf(DropDir);
  if (!entries) return fail(entries.error());
  if (!*entries) return {};
  if (!holdsStoreFiles(**entries))
    return fail(Error(ErrNotAJobFolder, fmt::format("{}: {}", ErrNotAJobFolder.text, DropDir)));
  return pfs::RemoveTree(DropDir);
}

// Any early return may leave the temporary folder behind; the next call clears it first. DropDir
// itself does not appear until the rename, so a failure before that leaves no half-made job folder
// under the final name.
Status DataDropJob::Prepare(std::string_view) {
  const std::string tmp = tmpPath(DropDir);
  if (auto st = removeLeftoverTmp(tmp); !st) return st;
  if (auto st = pfs::Mkdir(tmp, 0700); !st) return st;
  auto store = newExportStore(tmp);
  if (!store) return fail(store.error());
  (*store)->close();
  // The store is closed first because Windows refuses to rename a folder while files in it are
  // open.
  return pfs::Rename(tmp, DropDir);
}

Status DataDropJob::Abort() { return removeDropDir(); }

// The empty SIEM address is what makes Cancel keep the drop folder.
std::shared_ptr<DataDropJob> NewDataDropJob(std::string dropDir, collection::ID id, std::vector<std::string> users,
                                            bool includeEmails, bool includeFiles, bool includeLogs,
                                            bool includeACLReport, bool includeAllVersions, std::string start,
                                            std::string end) {
  return std::make_shared<DataDropJob>(std::move(dropDir), id, std::move(users), includeEmails, includeFiles,
                                       includeLogs, includeACLReport, includeAllVersions, std::move(start),
                                       std::move(end), std::string());
}

// Passing an empty address here gives the same job as NewDataDropJob, since Cancel looks at
// nothing but the address.
std::shared_ptr<DataDropJob> NewDataDropJobWithSiemEnabled(std::string dropDir, collection::ID id,
                                                           std::vector<std::string> users, bool includeEmails,
                                                           bool includeFiles, bool includeLogs,
                                                           bool includeACLReport, bool includeAllVersions,
                                                           std::string start, std::string end,
                                                           std::string siemServerAddress) {
  return std::make_shared<DataDropJob>(std::move(dropDir), id, std::move(users), includeEmails, includeFiles,
                                       includeLogs, includeACLReport, includeAllVersions, std::move(start),
                                       std::move(end), std::move(siemServerAddress));
}

}  // namespace zx::ediscovery
