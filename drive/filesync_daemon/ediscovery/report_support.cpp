#include "drive/filesync_daemon/ediscovery/report_support.hpp"

#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/ediscovery/tables.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;

Status writeReport(std::string_view jobDropDir, const reportKind& kind, std::string_view userID,
                   const reportFileOpener& open, const reportPageWriter& writePage) {
  auto log = logging::UserField(userID);
  const std::string path = pfs::Join(jobDropDir, logFileName().at(kind.kind));
  const std::string tmp = path + ".tmp";
  // What a run that ended abruptly left behind is not part of this report.
  (void)osutil::RemoveIfExist(tmp);
  auto file = open(tmp, kind.kind);
  if (!file) {
    log.WithField("error", file.error()).Error("Failed to create a report writer");
    return fail(file.error());
  }
  Status result;
  for (std::uint64_t offset = 0;;) {
    auto page = writePage(offset, **file);
    if (!page) {
      result = fail(page.error());
      break;
    }
    if (!page->hasMore) break;
    offset = page->nextSeq;
  }
  if (auto closed = (*file)->close(); !closed) log.WithField("error", closed.error()).Warn(kind.closeFailed);
  if (result) {
    if (auto moved = pfs::Rename(tmp, path); !moved) result = fail(moved.error());
  }
  if (!result)
    if (auto removed = osutil::RemoveIfExist(tmp); !removed)
      log.WithField("error", removed.error()).Warn(kind.removeFailed);
  return result;
}

std::string idText(const std::string& bytes) { return collection::ToID(bytes).UUID(); }

void reportContext::logError(const std::string& user, const std::string& collectionID, std::string_view outcome,
                             const std::string& error) {
  if (auto st = errLogger.writeErrorLogs(user, collectionID, outcome, error); !st && warnWhenErrorLogFails)
    logging::UserField(userID).WithField("error", st.error()).Warn("Failed to write error log");
}

std::optional<csclient::CollectionKeySets> reportContext::keySets(const std::string& user, std::string_view userField,
                                                                  const std::string& errorCollID) {
  auto decryptKey = eks.GetDecryptKey(user, doas, jobid);
  auto sets = decryptKey ? ec.FetchUserCollections(user, *decryptKey)
                         : Result<csclient::CollectionKeySets>(fail(Error("no export decrypt key for " + user)));
  if (sets) return std::move(*sets);
  logging::UserField(userID)
      .WithField("err", sets.error())
      .WithField(std::string(userField), user)
      .Error("failed to fetch user permissions");
  logError(user, errorCollID, "failed to fetch user permissions", sets.error().message());
  return std::nullopt;
}

std::string reportContext::openCollectionName(const csclient::CollectionKeySets& sets, const std::string& user,
                                              const std::string& collIDBytes, const std::string& sealedName) {
  auto log = logging::UserField(userID);
  const std::string collID = idText(collIDBytes);
  auto it = sets.find(collection::ToID(collIDBytes));
  auto key = it == sets.end() ? std::nullopt : getDecryptionKey(it->second, 0);
  if (!key) {
    constexpr std::string_view outcome = "failed decryption (user keys not available)";
    log.WithField("err", std::string()).Error("reader key missing for collection name decryption");
    logError(user, collID, outcome, "reader key missing for collection name decryption");
    return std::string(outcome);
  }
  auto opened = key->Unwrap(sealedName, 0);
  if (!opened) {
    constexpr std::string_view outcome = "failed decryption (server internal error)";
    log.WithField("err", opened.error()).Error("failed to decrypt the collection name");
    logError(user, collID, outcome, opened.error().message());
    return std::string(outcome);
  }
  return *opened;
}

}  // namespace zx::ediscovery
