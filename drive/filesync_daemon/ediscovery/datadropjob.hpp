#pragma once

// The data-drop export: an organisation's chosen users' drive files, mail, activity logs and
// access reports written into a drop folder (or the logs sent to a SIEM receiver).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "drive/filesync_daemon/ediscovery/job.hpp"

namespace zx::ediscovery {

// The export's body is not part of this build yet: such a job cannot be prepared or run.
inline constexpr ErrorKind ErrDataDropUnavailable{"data-drop export is not available in this build"};

class DataDropJob final : public AsyncJob {
 public:
  DataDropJob(std::string dropDir, collection::ID id, std::vector<std::string> users, bool includeEmails,
              bool includeFiles, bool includeLogs, bool includeACLReport, bool includeAllVersions,
              std::string start, std::string end, std::string siemServerAddress);

  Status Abort() override;
  void Cancel() override;
  collection::ID GetID() const override { return ID; }
  Status Prepare(std::string_view userID) override;
  ediscovery::Progress Progress() const override { return {}; }
  Status Run(std::shared_ptr<const jobsManagerConfig> config, std::string_view doas,
             std::shared_ptr<userkeys::UserKeySource> eks) override;

  // Whether Cancel has raised the signal, without waiting.
  bool isCancelled() const { return cancelled_.ctx.done(); }

  const collection::ID ID;
  const std::vector<std::string> Users;
  const std::string DropDir;
  const std::string siemServerAddress;
  const bool includeEmails;
  const bool includeFiles;
  const bool includeLogs;
  const bool includeACLReport;
  const bool includeAllVersions;
  const std::string start;
  const std::string end;

 private:
  // Raised once; every waiter sees it from then on.
  const Cancellable cancelled_;
};

std::shared_ptr<DataDropJob> NewDataDropJob(std::string dropDir, collection::ID id, std::vector<std::string> users,
                                            bool includeEmails, bool includeFiles, bool includeLogs,
                                            bool includeACLReport, bool includeAllVersions, std::string start,
                                            std::string end);
std::shared_ptr<DataDropJob> NewDataDropJobWithSiemEnabled(std::string dropDir, collection::ID id,
                                                           std::vector<std::string> users, bool includeEmails,
                                                           bool includeFiles, bool includeLogs,
                                                           bool includeACLReport, bool includeAllVersions,
                                                           std::string start, std::string end,
                                                           std::string siemServerAddress);

}  // namespace zx::ediscovery
