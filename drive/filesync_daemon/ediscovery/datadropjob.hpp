#pragma once

// The data-drop export: an organisation's chosen users' drive files, mail, activity logs and
// access reports written into a drop folder (or the logs sent to a SIEM receiver).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "drive/filesync_daemon/ediscovery/job.hpp"

namespace zx::cryptorequest {
struct RemoteUser;
}

namespace zx::ediscovery {

// A folder the job would remove holds what the job did not make.
inline constexpr ErrorKind ErrNotAJobFolder{"folder does not hold the export's store files"};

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
  // The signal to wait on.
  const Context& cancelled() const { return cancelled_.ctx; }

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
  struct run;
  // One user's folders, then each of the user's collections in turn.
  void exportUser(run& r, const cryptorequest::RemoteUser& user);

  // The drop folder and everything in it, while it is the job's own.
  Status removeDropDir() const;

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
