#pragma once

// One exported user made ready for download: the user's folder in the drop folder with its Mail
// and Drive folders, and every collection whose content is exported, prepared.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/ediscovery/prepared_snapshot.hpp"

namespace zx::csclient {
class ExportClient;
}
namespace zx::cryptorequest {
struct RemoteUser;
}

namespace zx::ediscovery {

inline constexpr std::string_view kMailFolder = "Mail";
inline constexpr std::string_view kDriveFolder = "Drive";

struct preparedCollection {
  std::unique_ptr<preparedSnapshotI> Snapshot;
  bool IsMail = false;
  // For mail a collection that carries only the id.
  std::shared_ptr<const collection::CollectionI> Coll;
};

struct preparedUser {
  std::string UID;
  collection::ID MailCID;
  std::unordered_map<collection::ID, preparedCollection> Collections;
};

// Folders left by an earlier run of the job are taken as they are: what they hold is skipped
// item by item through the export store.
Result<preparedUser> prepareUser(const cryptorequest::RemoteUser& cryptoUser, std::string_view dropDir,
                                 csclient::ExportClient& ec, const collection::DecryptKeyI& decryptKey,
                                 bool includeEmails, bool includeFiles, bool includeAllVersions);

}  // namespace zx::ediscovery
