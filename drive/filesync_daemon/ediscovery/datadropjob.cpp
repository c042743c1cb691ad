#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"

namespace zx::ediscovery {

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

void DataDropJob::Cancel() { cancelled_.cancel(); }

// Nothing is made before the export's body exists, so nothing is stored and nothing runs.
Status DataDropJob::Prepare(std::string_view) { return fail(ErrDataDropUnavailable); }
Status DataDropJob::Abort() { return {}; }
Status DataDropJob::Run(std::shared_ptr<const jobsManagerConfig>, std::string_view,
                        std::shared_ptr<userkeys::UserKeySource>) {
  return fail(ErrDataDropUnavailable);
}

std::shared_ptr<DataDropJob> NewDataDropJob(std::string dropDir, collection::ID id, std::vector<std::string> users,
                                            bool includeEmails, bool includeFiles, bool includeLogs,
                                            bool includeACLReport, bool includeAllVersions, std::string start,
                                            std::string end) {
  return std::make_shared<DataDropJob>(std::move(dropDir), id, std::move(users), includeEmails, includeFiles,
                                       includeLogs, includeACLReport, includeAllVersions, std::move(start),
                                       std::move(end), std::string());
}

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
