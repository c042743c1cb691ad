#include "drive/filesync_daemon/ediscovery/log_run.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/ediscovery/export_store.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace {

void exportCollection(logRun& run, const collection::ID& id, const collection::PermissionKeys& keys, bool admin) {
  const std::string dbPath = platform::fs::Join(run.dropDir, admin ? kJobDBAdminName : kJobDBName);
  downloadLogsForCollection({id, keys, admin, dbPath}, run.ec, run.writers, run.cancelled, run.start, run.end,
                            run.members, run.seen);
}

}  // namespace

Status exportUserLogs(logRun& run, userkeys::UserKeySource& eks, std::string_view doas, const collection::ID& jobID,
                      const std::string& user, errorLogWriter& errLogger) {
  auto decryptKey = eks.GetDecryptKey(user, doas, jobID);
  auto sets = decryptKey ? run.ec.FetchUserCollections(user, *decryptKey)
                         : Result<csclient::CollectionKeySets>(fail(Error("no export decrypt key for " + user)));
  if (!sets) {
    logging::UserField(doas).Errorf("failed to log err: {} for user: {}", sets.error().message(), user);
    (void)errLogger.writeErrorLogs(user, "", "failed to fetch user collections", sets.error().message());
    return fail(sets.error());
  }
  for (const auto& [id, keys] : *sets) exportCollection(run, id, keys, false);
  return {};
}

Status exportAdminGroupLogs(logRun& run, std::string_view cryptoAddress, std::string_view doas) {
  auto log = logging::UserField(doas);
  auto gid = cryptorequest::FetchAdminID(cryptoAddress, doas);
  if (!gid) {
    log.WithField("err", gid.error()).WithField("uid", doas).Warn("failed to get the admin group id");
    return fail(gid.error());
  }
  auto groupKey = run.ec.WS()->GetGroupKey(*gid);
  if (!groupKey) {
    log.WithField("err", groupKey.error()).WithField("gid", gid->UUID()).Warn("failed to fetch group keys");
    return fail(groupKey.error());
  }
  auto collections = run.ec.WS()->GetGroupCKeys(*gid, *groupKey);
  if (!collections) {
    log.WithField("err", collections.error()).Warn("failed to fetch group collections");
    return fail(collections.error());
  }
  for (const auto& [id, keys] : *collections) exportCollection(run, id, keys, true);
  return {};
}

}  // namespace zx::ediscovery
