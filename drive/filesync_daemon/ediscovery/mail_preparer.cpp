#include "drive/filesync_daemon/ediscovery/mail_preparer.hpp"

#include "common/hex.hpp"
#include "drive/filesync_daemon/ediscovery/drive_preparer.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {

namespace pfs = platform::fs;
namespace pb = ::collection;

std::unique_ptr<preparedSnapshotI> prepareMailSnapshot(const collection::IndexedSnapshot& snap,
                                                       const std::string& pathTo, std::string_view userID) {
  mailPreparer p(snap, std::string(userID));
  p.prepareMailboxes(pathTo);
  return std::make_unique<preparedDriveSnapshot>(pathTo, std::move(p.mailboxes), std::move(p.mails));
}

void mailPreparer::prepareMailboxes(const std::string& path) {
  std::optional<collection::ID> rootID;
  for (const auto& [dirID, dir] : snap.Dirs) {
    for (const auto& entry : dir->entries()) {
      if (entry.name() == kMailRootName && entry.has_type() && entry.type() == pb::DIR) {
        rootID = collection::ToID(entry.id());
        break;
      }
    }
  }
  const auto* root = rootID ? snap.GetDir(*rootID) : nullptr;
  if (root == nullptr) {
    logging::UserField(userID).Info("Failed to find maildir");
    return;
  }
  for (const auto& entry : root->entries()) {
    if (!entry.has_type() || entry.type() != pb::DIR) continue;
    const std::string& name = entry.name();
    // A mailbox name becomes one folder of the Mail folder, and nothing else.
    if (!checkPathComponent(name)) continue;
    const collection::ID mailboxID = collection::ToID(entry.id());
    const auto* mailbox = snap.GetDir(mailboxID);
    if (mailbox == nullptr) continue;
    const std::string folder = pfs::Join(path, name);
    mailboxes.push_back(std::make_shared<driveDir>(folder, mailboxID, collection::ToVersion(mailbox->version())));
    for (const auto& message : mailbox->entries()) {
      if (message.type() == pb::FILE) prepareMail(folder, collection::ToID(message.id()));
    }
  }
}

void mailPreparer::prepareMail(const std::string& pathTo, const collection::ID& id) {
  const auto* index = snap.GetFileIndex(id);
  if (index == nullptr) return;
  // Every version of a message is its own file, whether or not drive files keep all versions.
  for (const auto& v : index->Versions) {
    auto mail = std::make_shared<driveFile>();
    mail->id = id;
    mail->version = collection::ToVersion(v->version());
    mail->updateTime = v->last_update();
    mail->path = pfs::Join(pathTo, hex::encode(id.view()) + "-" + hex::encode(v->version()));
    mail->data = v;
    mail->isMessage = true;
    mails.push_back(std::move(mail));
  }
}

}  // namespace zx::ediscovery
