#include "drive/filesync_daemon/ediscovery/prepared_user.hpp"

#include <algorithm>
#include <vector>

#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/ediscovery/drive_preparer.hpp"
#include "drive/filesync_daemon/ediscovery/local_files.hpp"
#include "drive/filesync_daemon/ediscovery/mail_preparer.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;
using collection::ID;

namespace {

// A folder of the user's export; one that a previous run made is used again.
Status makeFolder(const std::string& path) {
  auto made = pfs::Mkdir(path, kFolderMode);
  if (made || !osutil::FileExists(made.error())) return made;
  auto info = pfs::Stat(path);
  if (info && info->is_dir) return {};
  return made;
}

logging::Entry collRecord(std::string_view userID, const ID& collID) {
  return logging::UserField(userID).WithField("collID", collID.UUID());
}

// One drive collection prepared, or none (logged) when it lacks its key or cannot be read.
Result<std::unique_ptr<preparedSnapshotI>> prepareDriveCollection(
    const std::string& forUser, const ID& collID, const collection::PermissionKeys& keys, const std::string& driveDir,
    csclient::ExportClient& ec, bool includeAllVersions, usedLocalPaths& usedPaths,
    std::shared_ptr<const collection::CollectionI>& coll) {
  const std::string actor = ec.WS()->GetUserID();
  auto failed = [&](std::string_view step, const Error& err) {
    collRecord(actor, collID).WithField("err", err).Error(std::string("preparing collection failed: ") + std::string(step));
    return std::unique_ptr<preparedSnapshotI>();
  };
  const auto shared = std::make_shared<collection::PermissionKeys>(keys);
  if (keys.ProtocolVersion == 1) {
    if (!keys.ReaderKey(-1)) {
      collRecord(actor, collID).Error("prepareUser.ReaderKey=nil.");
      return std::unique_ptr<preparedSnapshotI>();
    }
    auto root = ec.GetRootDirInfo(collID, keys);
    if (!root) return failed("GetRootDirInfo", root.error());
    coll = collection::NewCollection(shared, collID, std::make_shared<collection::RootDirInfo>(std::move(*root)));
  } else if (keys.ProtocolVersion == 2) {
    if (!keys.AccessKey(-1)) {
      collRecord(actor, collID).Error("prepareUser.AccessKey=nil.");
      return std::unique_ptr<preparedSnapshotI>();
    }
    auto v2 = ec.FetchCollectionV2(forUser, collID, keys);
    if (!v2) return failed("FetchCollectionV2", v2.error());
    coll = std::move(*v2);
  } else {
    return fail(collection::ErrInvalidProtocolVersion);
  }
  auto snap = ec.Snapshot(forUser, collID, {});
  if (!snap) return failed("Snapshot", snap.error());
  auto prepared = prepareDriveSnapshot(*snap, *coll, driveDir, actor, includeAllVersions, usedPaths);
  if (!prepared) return failed("prepareDriveSnapshot", prepared.error());
  return std::move(*prepared);
}

}  // namespace

Result<preparedUser> prepareUser(const cryptorequest::RemoteUser& cryptoUser, std::string_view dropDir,
                                 csclient::ExportClient& ec, const collection::DecryptKeyI& decryptKey,
                                 bool includeEmails, bool includeFiles, bool includeAllVersions) {
  preparedUser user{cryptoUser.UserID, {}, {}};
  const std::string userDir = pfs::Join(dropDir, cryptoUser.UserID);
  if (includeEmails || includeFiles) {
    if (auto st = makeFolder(userDir); !st) return fail(st.error());
  }
  auto mailCID = cryptoUser.GetMailCID();
  if (!mailCID) return fail(mailCID.error());
  user.MailCID = *mailCID;
  auto collections = ec.FetchUserCollections(cryptoUser.UserID, decryptKey);
  if (!collections) return fail(collections.error());

  if (includeEmails) {
    const std::string mailDir = pfs::Join(userDir, kMailFolder);
    if (auto st = makeFolder(mailDir); !st) return fail(st.error());
    auto snap = ec.Snapshot(cryptoUser.UserID, *mailCID, {});
    if (!snap) return fail(snap.error());
    auto mailColl = std::make_shared<collection::CollectionV1>();
    mailColl->ID = *mailCID;
    user.Collections[*mailCID] =
        preparedCollection{prepareMailSnapshot(*snap, mailDir, ec.WS()->GetUserID()), true, std::move(mailColl)};
  }

  if (includeFiles) {
    const std::string driveDir = pfs::Join(userDir, kDriveFolder);
    if (auto st = makeFolder(driveDir); !st) return fail(st.error());
    // In id order, so that names made unique across collections come out the same on every run.
    std::vector<const csclient::CollectionKeySets::value_type*> drive;
    for (const auto& c : *collections)
      if (c.first != *mailCID) drive.push_back(&c);
    std::sort(drive.begin(), drive.end(), [](const auto* a, const auto* b) { return a->first.view() < b->first.view(); });
    usedLocalPaths usedPaths;
    for (const auto* c : drive) {
      const auto& [collID, keys] = *c;
      std::shared_ptr<const collection::CollectionI> coll;
      auto prepared =
          prepareDriveCollection(cryptoUser.UserID, collID, keys, driveDir, ec, includeAllVersions, usedPaths, coll);
      if (!prepared) return fail(prepared.error());
      if (*prepared) user.Collections[collID] = preparedCollection{std::move(*prepared), false, std::move(coll)};
    }
  }
  return user;
}

}  // namespace zx::ediscovery
