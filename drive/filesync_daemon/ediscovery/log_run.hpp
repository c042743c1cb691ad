#pragma once

// The log steps of a data-drop run: the run's log writers, each exported user's collection
// logs and the logs of the organisation's admin group.

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/ediscovery/log_export.hpp"

namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::ediscovery {

// What every collection of one run shares.
struct logRun {
  csclient::ExportClient& ec;
  logWriterPool writers;
  Context cancelled;
  std::string dropDir;
  std::string start;
  std::string end;
  exportMemberSet members;
  globalIndexSet seen;
};

// The logs of every collection of one exported user. When the user's collection keys cannot be
// had, the failure is logged, written to the error log and returned.
Status exportUserLogs(logRun& run, userkeys::UserKeySource& eks, std::string_view doas, const collection::ID& jobID,
                      const std::string& user, errorLogWriter& errLogger);

// The logs of every collection the organisation's admin group holds.
Status exportAdminGroupLogs(logRun& run, std::string_view cryptoAddress, std::string_view doas);

}  // namespace zx::ediscovery
