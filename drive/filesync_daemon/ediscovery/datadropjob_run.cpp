// The run of a data-drop export: user by user, each user's mail and drive collections are
// prepared and downloaded into the drop folder, every item written recorded in the export
// store. A repeated run (after an error, or after a restart of the daemon) skips what is
// recorded.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <unordered_set>

#include "common/csv.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/ediscovery/block_store.hpp"
#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"
#include "drive/filesync_daemon/ediscovery/export.hpp"
#include "drive/filesync_daemon/ediscovery/export_csv_writer.hpp"
#include "drive/filesync_daemon/ediscovery/export_store.hpp"
#include "drive/filesync_daemon/ediscovery/log_run.hpp"
#include "drive/filesync_daemon/ediscovery/prepared_user.hpp"
#include "drive/filesync_daemon/ediscovery/reports.hpp"
#include "drive/filesync_daemon/ediscovery/siem.hpp"
#include "drive/filesync_daemon/ediscovery/tables.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;

// What one run opened, closed in this order on every way out: the log writers, error_log.csv
// (removed when the run wrote no row into it), the export client's connection, the store.
struct DataDropJob::run {
  run(std::string doas, std::shared_ptr<userkeys::UserKeySource> eks)
      : doas(std::move(doas)), log(logging::UserField(this->doas)), eks(std::move(eks)) {}
  ~run() {
    if (siem)
      if (auto closed = siem->Close(); !closed)
        log.WithField("err", closed.error()).Error("Failed to close siem connection");
    if (logCSV)
      if (auto closed = logCSV->close(); !closed) log.WithField("err", closed.error()).Error("Failed to close CSV log file");
    if (errLog) closeErrorLog();
    if (ec) ec->Stop();
    if (store) store->close();
  }

  void closeErrorLog() {
    if (auto closed = errLog->close(); !closed) log.WithField("err", closed.error()).Error("Failed to close error log file");
    if (logWritersFailed) return;
    // A file that got its header and no row says nothing.
    const std::string headerOnly = csv::Row(header().at("errlog"), csv::kExportRules);
    auto info = pfs::Stat(errLog->path());
    if (!info || (info->size != 0 && static_cast<std::size_t>(info->size) != headerOnly.size())) return;
    auto content = pfs::ReadFile(errLog->path());
    if (!content || !(content->empty() || *content == headerOnly)) return;
    if (auto removed = pfs::Remove(errLog->path()); !removed)
      log.WithField("err", removed.error()).Error("Failed to remove empty user report file");
  }

  const std::string doas;
  const logging::Entry log;
  const std::shared_ptr<userkeys::UserKeySource> eks;
  std::unique_ptr<exportStore> store;
  // The connection reads its settings for as long as it lives.
  std::unique_ptr<csclient::CSConfig> csConfig;
  std::shared_ptr<csclient::ExportClient> ec;
  std::shared_ptr<userkeys::ExportCryptoServerClient> crypto;
  std::unique_ptr<lockedCSVWriter> errLog;
  std::shared_ptr<SiemClient> siem;
  std::shared_ptr<lockedCSVWriter> logCSV;
  // Connecting to the SIEM receiver or opening Log.csv failed: error_log.csv stays as it is.
  bool logWritersFailed = false;
  // Made once the export client and the log writers are there.
  std::unique_ptr<logRun> logs;
  // The job's users, lower-cased, as the log export matches entries against them.
  std::unordered_set<std::string> exportMembers;
  // Every exported user's default collection, for the organisation report.
  std::unordered_set<std::string> defaultCollections;
};

Status DataDropJob::Run(std::shared_ptr<const jobsManagerConfig> config, std::string_view doas,
                        std::shared_ptr<userkeys::UserKeySource> eks) {
  run r{std::string(doas), eks};
  r.log.Infof("running job: {}, users {}", DropDir, fmt::join(Users, " "));

  auto store = newExportStore(DropDir);
  if (!store) return fail(store.error());
  r.store = std::move(*store);

  r.log.Infof("Ediscovery GetUserKey: doas: {}, ", doas);
  auto userKey = eks->GetUserKey(doas, doas);
  auto deviceKey = eks->GetUserDeviceKey(doas);
  if (!deviceKey) return fail(deviceKey.error());

  for (const auto& u : Users) r.exportMembers.insert(utf8::ToLower(u));

  auto remoteUsers = cryptorequest::FetchRemoteUsers(config->CryptoAddress(), doas, Users);
  if (!remoteUsers) return fail(remoteUsers.error());

  r.crypto = userkeys::NewExportCryptoServerClient(config->CryptoAddress(), r.doas, ID);

  r.csConfig = std::make_unique<csclient::CSConfig>(*config);
  auto ec = csclient::NewExportWS(*r.csConfig, r.doas, userKey, *deviceKey, ID, eks);
  if (!ec) return fail(ec.error());
  r.ec = std::move(*ec);

  auto errLog = createCSVLockedWriter(DropDir, "errlog", doas);
  if (!errLog) return fail(errLog.error());
  r.errLog = std::move(*errLog);

  logWriterPool writers;
  if (!siemServerAddress.empty()) {
    auto siem = CreateLockedWriter(siemServerAddress);
    if (!siem) {
      r.logWritersFailed = true;
      return fail(siem.error());
    }
    r.siem = std::move(*siem);
    writers = {true, r.siem, nullptr};
  } else if (includeLogs) {
    auto logCSV = createCSVLockedWriter(DropDir, "log", doas);
    if (!logCSV) {
      r.logWritersFailed = true;
      return fail(logCSV.error());
    }
    r.logCSV = std::move(*logCSV);
    writers = {false, nullptr, r.logCSV};
  }
  r.logs = std::make_unique<logRun>(logRun{*r.ec, writers, cancelled(), DropDir, start, end, r.exportMembers, {}});

  for (const auto& [uid, user] : *remoteUsers) {
    if (isCancelled()) return {};
    r.defaultCollections.insert(user.DriveCollectionID);
    exportUser(r, user);
  }

  if (includeLogs)
    if (auto st = exportAdminGroupLogs(*r.logs, config->CryptoAddress(), doas); !st) return st;

  if (includeACLReport) {
    const reportFileOpener open = [&](const std::string& path, std::string_view kind) -> Result<std::unique_ptr<reportFile>> {
      auto file = createCSVLockedWriterAt(path, kind, doas);
      if (!file) return fail(file.error());
      return std::unique_ptr<reportFile>(std::move(*file));
    };
    if (auto st = getOrgReport(*r.ec, *eks, doas, ID, DropDir, Users, r.defaultCollections, *r.errLog, open); !st)
      r.log.WithField("err", st.error()).Warn("Failed to generate org report");
    if (auto st = getUserReport(*r.ec, *eks, doas, ID, DropDir, Users, *r.errLog, open); !st)
      r.log.WithField("err", st.error()).Warn("Failed to generate user report");
  }

  r.log.Infof("done with job {}", ID.String());
  return {};
}

void DataDropJob::exportUser(run& r, const cryptorequest::RemoteUser& user) {
  // The user's id names the user's folder in the drop folder.
  if (auto plain = osutil::CheckUserIDPathElement(user.UserID); !plain) {
    r.log.WithField("err", plain.error()).Info("user id cannot name a folder; user skipped");
    (void)r.errLog->writeErrorLogs(user.UserID, "", "user id cannot name a folder", plain.error().message());
    return;
  }
  r.log.Infof("prepareuser {}", user.UserID);
  auto decryptKey = r.eks->GetDecryptKey(user.UserID, r.doas, ID);
  auto prepared = prepareUser(user, DropDir, *r.ec, *decryptKey, includeEmails, includeFiles, includeAllVersions);
  if (!prepared) {
    r.log.Infof("preparing user {} failed. err: {}", user.UserID, prepared.error().message());
    return;
  }
  r.log.Infof("prepared user {}", user.UserID);

  if (includeLogs && !exportUserLogs(*r.logs, *r.eks, r.doas, ID, user.UserID, *r.errLog)) return;

  for (auto& [collID, coll] : prepared->Collections) {
    if (isCancelled()) return;
    backendStore blocks(user.UserID, r.ec, r.crypto, collID);
    snapshotDownloader downloader(*r.store, blocks, collID, user.DriveCollectionID, user.UserID, cancelled(),
                                  *coll.Snapshot, includeAllVersions);
    downloader.download();
  }
}

}  // namespace zx::ediscovery
