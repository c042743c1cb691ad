// The walk on the calling thread: each source's folders are mirrored as server directories as
// they are met (their contents need their ids and keys); files only go onto the queue.

#include <chrono>

#include <fmt/format.h>

#include "drive/cli/upload/uploader.hpp"
#include "drive/cli/upload/walk_state.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/watcher/filter.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::upload {

namespace pb = ::collection;
namespace pfs = platform::fs;
using collection::CollectionI;
using collection::CollectionV1;
using collection::CollectionV2;

namespace {

using collection::kNewest;

std::shared_ptr<const CollectionV1> asV1(const std::shared_ptr<const CollectionI>& c) {
  const auto* v1 = collection::ToV1(*c);
  return v1 ? std::shared_ptr<const CollectionV1>(c, v1) : nullptr;
}
std::shared_ptr<const CollectionV2> asV2(const std::shared_ptr<const CollectionI>& c) {
  const auto* v2 = collection::ToV2(*c);
  return v2 ? std::shared_ptr<const CollectionV2>(c, v2) : nullptr;
}

// The walk's context in an ACL node of a protocol-2 collection.
Status switchToNode(dirContext& d, const CollectionV2& coll, const collection::ACLNode& node) {
  if (!node.Keys) return fail(Error(collection::ErrACLNodeNotFound));
  auto sign = csclient::ACLNodeWriteSignature(*coll.Keys, *node.Keys, node.ID);
  if (!sign) return fail(sign.error());
  d.readerKeys = node.Keys;
  d.signKeys = std::move(*sign);
  d.dirKey = std::make_shared<dirKeyOnce>();
  return {};
}

}  // namespace

Result<std::shared_ptr<const pb::FSMessage_Dir>> Uploader::fetchServerDir(const CollectionI& coll, const ID& dirID) {
  Result<pb::FSMessage_Dir> dir = fail(Error(collection::ErrInvalidProtocolVersion));
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(coll);
      if (!v1) return fail(Error(collection::ErrExpectedCollectionV1));
      dir = s_.ws->FetchDir(v1->ID, dirID, v1->Keys->ReaderKey(kNewest), false, false);
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(Error(collection::ErrExpectedCollectionV2));
      dir = s_.ws->FetchDirV2(v2->GetID(), dirID, v2->Keys->AccessKey(kNewest), false, false, true, false);
      break;
    }
    default:
      break;
  }
  if (!dir) return fail(dir.error());
  return std::make_shared<const pb::FSMessage_Dir>(std::move(*dir));
}

Status Uploader::PushNode(const std::string& nodePath, const ID& parentID, bool isRoot, const cmdContext& cmd) {
  const std::string name = pfs::Base(nodePath);
  if (watcher::DoNotUploadFilename(name)) {
    summary_.addSkipped();
    logging::UserField(s_.userID).WithField("id", cmd.sessionID).WithField("nodePath", nodePath).Info("[SKIPPED]");
    return {};
  }
  auto info = pfs::Stat(nodePath);
  if (!info) return fail(info.error());

  dirContext parent;
  parent.coll = s_.targetColl;
  switch (s_.targetColl->ProtocolVersion()) {
    case 1: {
      auto v1 = asV1(s_.targetColl);
      if (!v1) return fail(Error(collection::ErrExpectedCollectionV1));
      if (!v1->Keys) return fail(Error(csclient::ErrWriterKeyNil));
      auto sign = csclient::WriteSignature(*v1->Keys);
      if (!sign) return fail(sign.error());
      ID dirID = parentID;
      if (dirID.IsZero()) {
        if (!v1->RootDirInfo) return fail(Error(csclient::ErrUnauthorizedCollAccess));
        dirID = v1->RootDirInfo->ID;
      }
      auto dir = fetchServerDir(*v1, dirID);
      if (!dir) return fail(dir.error());
      parent.dir = *dir;
      parent.readerKeys = v1->Keys;
      parent.signKeys = std::move(*sign);
      break;
    }
    case 2: {
      auto v2 = asV2(s_.targetColl);
      if (!v2) return fail(Error(collection::ErrExpectedCollectionV2));
      if (v2->EffectiveRootDir.ID.IsZero()) {
        // No visible true root: the source lands in the ACL node of its own name.
        for (const auto& [nodeID, node] : v2->ACLTree) {
          if (node.Name != name) continue;
          if (auto st = switchToNode(parent, *v2, node); !st) return st;
          auto dir = fetchServerDir(*v2, node.ID);
          if (!dir) return fail(dir.error());
          parent.dir = *dir;
          return pushChildren(parent, nodePath, cmd);
        }
      }
      if (auto st = switchToNode(parent, *v2, v2->EffectiveRootDir); !st) return st;
      auto dir = fetchServerDir(*v2, parentID.IsZero() ? v2->EffectiveRootDir.ID : parentID);
      if (!dir) return fail(dir.error());
      parent.dir = *dir;
      break;
    }
    default:
      return fail(Error(collection::ErrInvalidProtocolVersion));
  }
  if (info->is_dir) return pushDir(parent, nodePath, isRoot, cmd);
  return queueFile(parent, nodePath, cmd);
}

Result<dirContext> Uploader::enterDir(const dirContext& parent, const ID& dirID) {
  auto dir = fetchServerDir(*parent.coll, dirID);
  if (!dir) return fail(dir.error());
  dirContext d;
  d.coll = parent.coll;
  d.dir = *dir;
  d.readerKeys = parent.readerKeys;
  d.signKeys = parent.signKeys;
  if (!(*dir)->maintainer_id().empty() && (*dir)->maintainer_id() == (*dir)->id()) {
    // The directory is an ACL node itself: what goes below it is signed and sealed with its keys.
    const auto* v2 = collection::ToV2(*parent.coll);
    if (!v2) return fail(Error(collection::ErrExpectedCollectionV2));
    auto node = v2->ACLTree.find(collection::ToID((*dir)->id()));
    if (node == v2->ACLTree.end()) return fail(Error(collection::ErrACLNodeNotFound));
    if (auto st = switchToNode(d, *v2, node->second); !st) return fail(st.error());
  }
  return d;
}

Result<dirContext> Uploader::updateKeysAndCurrDir(std::shared_ptr<const CollectionI> coll) {
  dirContext d;
  d.coll = coll;
  switch (coll->ProtocolVersion()) {
    case 1: {
      auto v1 = asV1(coll);
      if (!v1) return fail(Error(collection::ErrExpectedCollectionV1));
      if (!v1->Keys) return fail(Error(csclient::ErrWriterKeyNil));
      if (!v1->RootDirInfo) return fail(Error(csclient::ErrUnauthorizedCollAccess));
      auto sign = csclient::WriteSignature(*v1->Keys);
      if (!sign) return fail(sign.error());
      auto dir = fetchServerDir(*v1, v1->RootDirInfo->ID);
      if (!dir) return fail(dir.error());
      d.signKeys = std::move(*sign);
      d.readerKeys = v1->Keys;
      d.dir = *dir;
      return d;
    }
    case 2: {
      auto v2 = asV2(coll);
      if (!v2) return fail(Error(collection::ErrExpectedCollectionV2));
      if (auto st = switchToNode(d, *v2, v2->EffectiveRootDir); !st) return fail(st.error());
      auto dir = fetchServerDir(*v2, v2->EffectiveRootDir.ID);
      if (!dir) return fail(dir.error());
      d.dir = *dir;
      return d;
    }
    default:
      return fail(Error(collection::ErrInvalidProtocolVersion));
  }
}

entryTable::Decrypt listingDecrypter(const dirContext& parent, const std::string& userID) {
  return [&parent, userID](const pb::FSMessage_Dir& listing) {
    return collection::ParseEntries(listing, *parent.coll, *parent.readerKeys, false, userID);
  };
}

Status Uploader::pushDir(const dirContext& parent, const std::string& path, bool isRoot, const cmdContext& cmd) {
  const auto decrypt = listingDecrypter(parent, s_.userID);
  if (auto st = parent.entries->fillOnce(*parent.dir, decrypt); !st) return st;
  const std::string name = pfs::Base(path);
  Result<dirContext> entered = fail("no directory entered");
  auto found = parent.entries->first(name);
  if (found && found->Type == "DIR") {
    summary_.addExistingDir();
    entered = enterDir(parent, found->ID);
  } else if (found && found->Type == "LINK") {
    auto linked = s_.ws->FetchCollection(found->LinkedCollectionID);
    if (!linked) return fail(linked.error());
    entered = updateKeysAndCurrDir(*linked);
  } else {
    // A file of that name is not reused: the server decides whether the directory may be made.
    auto id = createNewDir(parent, path, isRoot, cmd);
    if (!id) return fail(id.error());
    entered = enterDir(parent, *id);
  }
  if (!entered) return fail(entered.error());
  return pushChildren(*entered, path, cmd);
}

Result<ID> Uploader::createNewDir(const dirContext& parent, const std::string& path, bool isRoot,
                                  const cmdContext& cmd) {
  auto parentKey = collection::UnwrapFSKWithKeyVersion(parent.dir->wrapped_dir_key(),
                                                       parent.readerKeys->GetReaderKeys(), s_.userID);
  if (!parentKey) return fail(parentKey.error());
  auto id = collection::NewID();
  if (!id) return fail(id.error());
  auto version = collection::NewVer();
  if (!version) return fail(version.error());
  auto key = collection::NewFileKey(s_.userID);
  if (!key) return fail(key.error());
  auto readKey = collection::RoleKeyOfVersion(parent.readerKeys->GetReaderKeys(), kNewest);
  if (!readKey) return fail(Error(csclient::ErrReaderKeyNil));
  const ID collID = parent.coll->GetID();
  auto made = s_.ws->CreateDir(collID.view(), &*readKey, parent.signKeys, parent.dir->id(), parent.dir->version(),
                               *parentKey, pfs::Base(path), id->view(), version->view(), *key);
  if (!made) return fail(made.error());
  summary_.addNewDir();

  if (!cmd.enableLocalSync && isRoot) {
    // The directory stays on the server; its contents are not walked.
    if (auto st = disableLocalSync(*parent.coll, *id, {{"path", path}}); !st) return fail(st.error());
  }
  return *id;
}

Status Uploader::pushChildren(const dirContext& dir, const std::string& path, const cmdContext& cmd) {
  auto list = pfs::ReadDir(path);
  if (!list) return fail(list.error());
  auto log = logging::UserField(s_.userID);
  Status last;
  for (const auto& entry : *list) {
    if (s_.stopper.ctx.done()) {
      log.WithField("err", *s_.stopper.ctx.err()).WithField("sessionID", cmd.sessionID).Info("session terminated");
      return fail(*s_.stopper.ctx.err());
    }
    const std::string child = pfs::Join(path, entry.name);
    if (watcher::DoNotUploadFilename(entry.name)) {
      summary_.addSkipped();
      log.WithField("id", cmd.sessionID).WithField("nodePath", child).Info("[SKIPPED]");
      continue;
    }
    if (entry.is_dir) {
      last = pushDir(dir, child, false, cmd);
      if (!last) {
        log.WithField("err", last.error()).WithField("sessionID", cmd.sessionID).WithField("dirPath", child)
            .Error("[FAILED-UPLOAD]: failed to upload a dir");
        summary_.addFailure(pb::DIR);
        ++walkFailures_;
        failures_.add(fmt::format("{}: {}", child, last.error().message()));
      }
    } else {
      last = queueFile(dir, child, cmd);
      if (!last) {
        log.WithField("err", last.error()).WithField("filePath", child).WithField("sessionID", cmd.sessionID)
            .Error("[FAILED-UPLOAD]: failed to upload a file");
        summary_.addFailure(pb::FILE);
        ++walkFailures_;
        failures_.add(fmt::format("{}: {}", child, last.error().message()));
      }
    }
  }
  return last;
}

Status Uploader::queueFile(const dirContext& parent, const std::string& path, const cmdContext& cmd) {
  summary_.addQueuedFile();
  // Mode() gives a value: the name is copied out of it before it goes.
  const std::string mode = s_.config->Mode().ZembrixMode();
  const bool quick = mode == "staging" || mode == "test" || mode == "dev";
  auto j = std::make_shared<job>(job{
      path,
      [this, parent, path, cmd](csclient::CSClientI& ws, const csclient::RunAside& aside, job& self) {
        return pushFile(ws, aside, parent, path, cmd, self);
      },
      [this, parent, path, cmd](csclient::CSClientI& ws, const csclient::RunAside& beside) {
        return prepareFile(ws, parent, path, cmd, true, beside);
      },
      quick ? util::Backoff(std::chrono::milliseconds(1), std::chrono::seconds(1))
            : util::Backoff(std::chrono::seconds(1), std::chrono::seconds(60)),
      std::nullopt});
  return jobs_.send(std::move(j));
}

}  // namespace zx::cli::upload
