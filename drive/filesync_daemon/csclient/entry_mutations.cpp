/*
 * Turns each change to a node into one FSRequest and sends it through CallAndCheckStatus. Names
 * and directory keys are encrypted before the request is built, so a failure there returns with
 * nothing sent. An update carries the version it replaces and the version it makes, and the caller
 * must hold on to the new one for its next change. CreateFile and UpdateFile give back the file in
 * the server's answer and Rename the whole answer, while most other calls reduce it to a Status or
 * a LockResult. No state is kept between calls.
 */
#include "drive/filesync_daemon/csclient/entry_mutations.hpp"

#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

using ::collection::FSMessage;
using ::collection::FSRequest;
using Op = ::collection::FSRequest_Update;

namespace {

// Fills the fields shared by requests aimed at one collection. The caller then adds the part that
// matches the method, such as mutable_create for CREATE. FetchDeletedEntries names no collection
// and so builds its request without this.
FSRequest request(const CSClientI& client, ::collection::FSMethod method, std::string_view collID) {
  FSRequest r;
  r.set_api_version(client.GetAPIVersion());
  r.set_method(method);
  r.set_collection_id(std::string(collID));
  return r;
}

Status send(CSClientI& client, const FSRequest& req, const SigningKeys& signKeys,
            const std::vector<CallOption>& opts = {}) {
  auto answer = client.CallAndCheckStatus(req, signKeys, opts);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Trashing and permanent deletion are the same DELETE request and differ in the expunge flag
// alone, so Delete and Expunge share this. The version is the one the caller believes current.
Status deleteNode(CSClientI& client, const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
                  std::string_view version, bool expunge) {
  auto r = request(client, ::collection::DELETE, collID);
  r.mutable_delete_()->set_id(std::string(eID));
  r.mutable_delete_()->set_version(std::string(version));
  r.mutable_delete_()->set_expunge(expunge);
  return send(client, r, signKeys);
}

}  // namespace

Result<::collection::FSMessage_File> Client::CreateFile(std::string_view collID, const SigningKeys& signKeys,
                                                        std::string_view parentID, std::string_view parentKey,
                                                        std::string_view parentVer, std::string_view filename,
                                                        std::string_view fileID, std::string_view version,
                                                        const std::vector<std::string>& blockIDs,
                                                        std::string_view lastLocalFsUpdate,
                                                        const std::vector<CallOption>& opts) {
  // The braces fill NewFile by position, so their order must follow its fields. Two swapped
  // strings could still compile and put a key where an id belongs.
  auto r = CreateFileRequest(*this, collID, {parentID, parentKey, parentVer, filename, fileID, version, lastLocalFsUpdate},
                             blockIDs);
  if (!r) return std::unexpected(r.error());
  auto answer = CallAndCheckStatus(*r, signKeys, opts);
  if (!answer) return std::unexpected(answer.error());
  return answer->file();
}

// Builds the request without sending or signing it. Sealing the name is the one step that reports
// an error, and it comes first.
Result<FSRequest> CreateFileRequest(const CSClientI& client, std::string_view collID, const NewFile& file,
                                    const std::vector<std::string>& blockIDs) {
  auto name = collection::EncryptFilename(file.parentKey, file.filename, client.GetUserID());
  if (!name) return std::unexpected(name.error());
  auto r = request(client, ::collection::CREATE, collID);
  auto* c = r.mutable_create();
  c->set_id(std::string(file.fileID));
  c->set_type(::collection::FILE);
  c->set_version(std::string(file.version));
  c->set_name(*name);
  c->set_parent_id(std::string(file.parentID));
  c->set_parent_ver(std::string(file.parentVer));
  for (const auto& b : blockIDs) c->add_block_ids(b);
  c->set_last_local_fs_update(std::string(file.lastLocalFsUpdate));
  return r;
}

// Gives the file new content: the node keeps its id and name and goes from oldVersion to newVer.
// If the file is no longer at oldVersion, the server refuses. With the file at version 2, an
// update from 1 to 3 fails and has to be redone on top of 2.
Result<::collection::FSMessage_File> Client::UpdateFile(std::string_view collID, const SigningKeys& signKeys,
                                                        std::string_view fileID, std::string_view oldVersion,
                                                        std::string_view newVer,
                                                        const std::vector<std::string>& blockIDs,
                                                        std::string_view lastLocalFsUpdate,
                                                        const std::vector<CallOption>& opts) {
  auto r = request(*this, ::collection::UPDATE, collID);
  auto* u = r.mutable_update();
  u->set_id(std::string(fileID));
  u->set_old_version(std::string(oldVersion));
  u->set_new_version(std::string(newVer));
  auto* ch = u->add_changes();
  ch->set_op(Op::ALTER);
  for (const auto& b : blockIDs) ch->add_data(b);
  u->set_last_local_fs_update(std::string(lastLocalFsUpdate));
  auto answer = CallAndCheckStatus(r, signKeys, opts);
  if (!answer) return std::unexpected(answer.error());
  return answer->file();
}

// Reverting makes a new version instead of going back to the old one: the file goes from
// currentVersion to a fresh version, with restoreVersion named as the source. The fresh version is
// generated here and isn't returned, so a caller must learn it elsewhere before its next change;
// naming currentVersion again is refused as stale.
Status Client::RestoreFileVersion(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys,
                                  std::string_view currentVersion, std::string_view restoreVersion) {
  auto fresh = collection::NewVer();
  if (!fresh) return std::unexpected(fresh.error());
  auto r = request(*this, ::collection::UPDATE, collID);
  auto* u = r.mutable_update();
  u->set_id(std::string(fileID));
  u->set_old_version(std::string(currentVersion));
  u->set_new_version(fresh->str());
  auto* ch = u->add_changes();
  ch->set_op(Op::REVERT);
  ch->set_revert_version(std::string(restoreVersion));
  return send(*this, r, signKeys);
}

// Two keys are at work. The parent's key seals the directory's name, and the public half of
// readKey wraps dirKey, the key that will seal names inside this directory. The request carries
// dirKey in its wrapped form only.
Status Client::CreateDir(std::string_view collID, const PrivateKeyI* readKey, const SigningKeys& signKeys,
                         std::string_view parentID, std::string_view parentVer, std::string_view parentKey,
                         std::string_view directoryName, std::string_view dirID, std::string_view version,
                         std::string_view dirKey, const std::vector<CallOption>& opts) {
  if (!readKey) return fail(ErrReaderKeyNil);
  auto name = collection::EncryptFilename(parentKey, directoryName, GetUserID());
  if (!name) return std::unexpected(name.error());
  auto pub = readKey->Public();
  if (!pub) return fail(ErrReaderKeyNil);
  auto wrapped = collection::WrapFSK(dirKey, *pub);
  if (!wrapped) return std::unexpected(wrapped.error());
  auto r = request(*this, ::collection::CREATE, collID);
  auto* c = r.mutable_create();
  c->set_id(std::string(dirID));
  c->set_type(::collection::DIR);
  c->set_version(std::string(version));
  c->set_name(*name);
  *c->mutable_wrapped_dir_key() = *wrapped;
  c->set_parent_id(std::string(parentID));
  c->set_parent_ver(std::string(parentVer));
  return send(*this, r, signKeys, opts);
}

namespace {
// An UPDATE that gives an entry a name sealed with the key of the directory that will hold it.
Result<FSRequest> nameChangeRequest(const CSClientI& client, std::string_view collID, std::string_view eID,
                                    std::string_view currentVersion, std::string_view parentKey,
                                    std::string_view parentVersion, std::string_view name, std::string_view newVer,
                                    ::collection::FSRequest_Update_Op op) {
  // On a rename parentKey belongs to the directory the entry is already in; on a move it belongs
  // to the destination.
  auto sealed = collection::EncryptFilename(parentKey, name, client.GetUserID());
  if (!sealed) return std::unexpected(sealed.error());
  auto r = request(client, ::collection::UPDATE, collID);
  auto* u = r.mutable_update();
  u->set_id(std::string(eID));
  u->set_old_version(std::string(currentVersion));
  u->set_new_version(std::string(newVer));
  // The parent's version sits on the update itself, while the operation and the new name sit in
  // its single change. Move relies on that change being there.
  u->set_new_parent_ver(std::string(parentVersion));
  auto* ch = u->add_changes();
  ch->set_op(op);
  ch->set_new_name(*sealed);
  return r;
}
}  // namespace

Result<FSMessage> Client::Rename(const SigningKeys& permissionKeys, std::string_view collID, std::string_view eID,
                                 std::string_view currentVersion, std::string_view parentKey, std::string_view,
                                 std::string_view parentVersion, std::string_view newName, std::string_view newVer) {
  auto r = nameChangeRequest(*this, collID, eID, currentVersion, parentKey, parentVersion, newName, newVer, Op::RENAME);
  if (!r) return std::unexpected(r.error());
  return CallAndCheckStatus(*r, permissionKeys);
}

Status Client::Move(const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
                    std::string_view currentVersion, std::string_view currentName, std::string_view newParentKey,
                    std::string_view newParentVersion, std::string_view newParentID, std::string_view newVer) {
  // A name is encrypted with the key of the directory holding it, so it is sealed anew.
  auto r = nameChangeRequest(*this, collID, eID, currentVersion, newParentKey, newParentVersion, currentName, newVer,
                             Op::MOVE);
  if (!r) return std::unexpected(r.error());
  // Index 0 is the change nameChangeRequest added. The destination's id is the one field a move
  // has beyond a rename. The key and version passed above must belong to that same directory, or
  // the name would be sealed with a key that its new siblings don't use.
  r->mutable_update()->mutable_changes(0)->set_new_parent_id(std::string(newParentID));
  return send(*this, *r, signKeys);
}

Status Client::Delete(const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
                      std::string_view currentVersion) {
  return deleteNode(*this, signKeys, collID, eID, currentVersion, false);
}

// Removes the entry for good: a later Restore answers NOT_FOUND. The entry need not be in the
// trash first.
Status Client::Expunge(const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
                       std::string_view currentVersion) {
  return deleteNode(*this, signKeys, collID, eID, currentVersion, true);
}

Status Client::Restore(const SigningKeys& signKeys, std::string_view collID, std::string_view parentID,
                       std::string_view eID, std::string_view currentVersion) {
  auto r = request(*this, ::collection::RESTORE, collID);
  r.mutable_restore()->set_parent_id(std::string(parentID));
  r.mutable_restore()->set_id(std::string(eID));
  r.mutable_restore()->set_version(std::string(currentVersion));
  return send(*this, r, signKeys);
}

// The trash is listed across collections, so the request has no collection id and the call passes
// no signing keys. The entries are copied out because the answer is local to this function.
Result<std::vector<::collection::FSMessage_DeletedEntry>> Client::FetchDeletedEntries() {
  FSRequest r;
  r.set_api_version(GetAPIVersion());
  r.set_method(::collection::FETCH_DELETED);
  auto answer = CallAndCheckStatus(r, {});
  if (!answer) return std::unexpected(answer.error());
  return std::vector<::collection::FSMessage_DeletedEntry>(answer->deleted().begin(), answer->deleted().end());
}

namespace {
// Folds both outcomes into a LockResult. A failed call gets the status SERVER_ERROR whatever the
// server said, and the real reason, such as BUSY, is in the text of err. On success err holds no
// error and the status is the server's own.
LockResult lockResult(CSClientI& client, const FSRequest& r, const SigningKeys& signKeys) {
  auto answer = client.CallAndCheckStatus(r, signKeys);
  if (!answer) return {::collection::SERVER_ERROR, std::unexpected(answer.error())};
  return {answer->status(), {}};
}
}  // namespace

LockResult Client::LockFile(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys,
                            std::chrono::duration<double> canForceUnlock) {
  auto r = request(*this, ::collection::LOCK_FILE, collID);
  r.mutable_lock_file()->set_id(std::string(fileID));
  // The cast drops the fraction, so 90.9 seconds go out as 90 and half a second as 0. The duration
  // must not be negative, since it becomes an unsigned count.
  r.mutable_lock_file()->set_can_force_unlock_after_seconds(static_cast<std::uint64_t>(canForceUnlock.count()));
  return lockResult(*this, r, signKeys);
}

LockResult Client::UnlockFile(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys) {
  auto r = request(*this, ::collection::UNLOCK_FILE, collID);
  r.mutable_unlock_file()->set_id(std::string(fileID));
  return lockResult(*this, r, signKeys);
}

// Links are made in protocol-1 collections only, and the writer role alone signs them.
Status Client::CreateLink(const ID& collID, const ID& linkedCollectionID, const collection::PermissionKeys& keys,
                          const ID& parentID, const collection::Version& parentVer, std::string_view parentKey,
                          std::string_view linkName, const ID& linkID, const collection::Version& version) {
  // The reader key must be present for a link to be made, though the steps below don't use it.
  if (!keys.ReaderKey(-1)) return fail(ErrReaderKeyNil);
  auto writer = keys.WriterKey(-1);
  if (!writer) return fail(ErrWriterKeyNil);
  auto name = collection::EncryptFilename(parentKey, linkName, GetUserID());
  if (!name) return std::unexpected(name.error());
  auto r = request(*this, ::collection::CREATE, collID.view());
  auto* c = r.mutable_create();
  c->set_id(linkID.str());
  c->set_type(::collection::LINK);
  c->set_version(version.str());
  c->set_linked_collection_id(linkedCollectionID.str());
  c->set_name(*name);
  c->set_parent_id(parentID.str());
  c->set_parent_ver(parentVer.str());
  // The writer key is copied into a signing key of its own, and it is the single key in the set,
  // so no other role signs.
  SigningKeys sign{std::make_shared<SigningKey>(FSRole::WRITER, std::make_shared<collection::PrivateKey>(*writer))};
  return send(*this, r, sign);
}

}  // namespace zx::csclient
