// Local renames and moves: sent to the server only when the item at the new path is proven to
// be the entry stored at the old one; every doubt falls back to a create plus a delete, and a
// change the user may not make is undone on disk.

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"
#include "drive/filesync_daemon/filesync/local_changes_handler.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/upload/uploader.hpp"
#include "drive/filesync_daemon/watcher/anchored.hpp"
#include "platform/fs/fs.hpp"

namespace zx::filesync {

namespace pfs = platform::fs;
using watcher::Event;
using watcher::Op;

namespace {

std::unexpected<Error> fallBack(std::string_view why) {
  return fail(Error(errTreatRenameOrMoveAsDeleteCreate).wrap(why));
}
// A store failure stays the cause.
std::unexpected<Error> fallBack(const Error& storeFailure) {
  return fail(storeFailure.wrap(errTreatRenameOrMoveAsDeleteCreate.text).with_kind(errTreatRenameOrMoveAsDeleteCreate));
}

}  // namespace

Status localChangesHandler::processRenameOrMove(const Event& event, const StoredNode& localNode, osutil::FSType fstype,
                                                const ItemInChangeListFunc& inBatch, std::uint64_t batchTime,
                                                std::string_view trace) {
  if (fstype != osutil::FSType::LINK) return renameOrMove(event, fstype, trace);
  if (featureFlagConfig_.EnableCollectionRename) return processLinkChange(localNode, event, inBatch, batchTime, trace);
  return fallBackToCreateDelete(event, trace);
}

Status localChangesHandler::renameOrMove(const Event& ev, osutil::FSType fstype, std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("event", ev.Path).WithField("trace", std::string(trace));
  auto& store = *deps_.store;
  auto oldFound = store.GetNodeFromPath(ev.OldPath);
  if (!oldFound) return fallBack(oldFound.error());
  if (!*oldFound) {
    auto atNew = store.GetNodeFromPath(ev.Path);
    if (!atNew) return fallBack(atNew.error());
    if (*atNew && static_cast<int>((*atNew)->FStype) == static_cast<int>(fstype)) return {};
    return fallBack("old path node not found");
  }
  const appdata::StoreNode oldPathNode = **oldFound;
  auto newFound = store.GetNodeFromPath(ev.Path);
  if (!newFound) return fallBack(newFound.error());
  if (*newFound) {
    log.Info("move and replace detected");
    return fallBack("move and replace event");
  }
  if (!oldPathNode.FSNodeID.empty()) {
    auto identity = osutil::GetFSNodeIdentifierForPath(ev.Path, fstype);
    if (!identity) return fail(identity.error().wrap("failed to get new path's inode"));
    if (*identity != oldPathNode.FSNodeID)
      return fallBack(fmt::format("fsnodeID mismatched: expected={}, actual={}", oldPathNode.FSNodeID, *identity));
  }
  if (fstype == osutil::FSType::FILE) {
    auto file = pfs::Open(ev.Path, pfs::kRead);
    if (!file) return fail(file.error());
    auto hashed = watcher::GetHashAndCheckIfFileAnchored(*file);
    if (!hashed) return fail(hashed.error());
    if (hashed->Anchored) {
      log.WithField("path", ev.Path).Info("ignore data anchor encrypted file");
      return {};
    }
    auto stored = store.GetFile(oldPathNode.ID);
    if (!stored) return fallBack(stored.error());
    if (stored->Hash != hashed->Hash) return fallBack("file hash mismatched");
  }
  auto oldParent = store.GetNodeFromPath(pfs::Dir(ev.OldPath));
  if (!oldParent) return fail(oldParent.error());
  if (!*oldParent) return fail(fmt::format("no node for the folder of {}", ev.OldPath));
  const bool v2 = coll_->ProtocolVersion() == 2;
  const ID& pseudo = collection::PseudoRoot().ID;

  Status sent;
  if (ev.Action == Op::Rename) {
    if (v2 && (*oldParent)->MaintainerID == pseudo) {
      log.Warn("rename a child node of a pseudo root is not allowed");
      return undoRenameOrMove(ev, trace);
    }
    sent = uploader_->Rename(**oldParent, oldPathNode, ev.Path, ev.OldPath, trace);
  } else if (ev.Action == Op::Move) {
    auto newParent = store.GetNodeFromPath(pfs::Dir(ev.Path));
    if (!newParent) return fail(newParent.error());
    if (!*newParent) return fail(fmt::format("no node for the folder of {}", ev.Path));
    if (v2) {
      if ((*newParent)->ID == pseudo) {
        log.Warn("move under a pseudo root is not allowed");
        return undoRenameOrMove(ev, trace);
      }
      const ID& oldMaintainer = (*oldParent)->MaintainerID;
      const ID& newMaintainer = (*newParent)->MaintainerID;
      if (oldMaintainer != newMaintainer) {
        if (fstype == osutil::FSType::FILE)
          return fallBack(fmt::format(
              "move a file between two maintainers, fall back to delete + create: oldMaintainerID={}, newMaintainerID={}",
              oldMaintainer.String(), newMaintainer.String()));
        log.Warn("move breaks acl invariant since moveTo's parent maintainer is different from current parent's maintainer");
        return undoRenameOrMove(ev, trace);
      }
    }
    sent = uploader_->Move(**oldParent, oldPathNode, **newParent, ev.Path, ev.OldPath, trace);
  } else {
    return fail("unexpected event action");
  }
  if (sent) return {};
  if (sent.error().is(csclient::ErrWriterKeyNil)) {
    log.Warn("moveTo's permission is read only");
    return undoRenameOrMove(ev, trace);
  }
  if (csclient::IsLockedFileBusyError(sent.error().message())) {
    log.Warn("cannot rename a locked node");
    return undoRenameOrMove(ev, trace);
  }
  return sent;
}

// The item at the new path goes to the recycle bin and the old path comes back from the server.
Status localChangesHandler::undoRenameOrMove(const Event& ev, std::string_view trace) {
  if (auto trashed = restorer_->TrashOrForceRemove(ev.Path, trace); !trashed)
    logging::UserField(userID_)
        .WithError(trashed.error())
        .WithField("path", ev.Path)
        .WithField("trace", std::string(trace))
        .Error("failed to trash or force remove path");
  return restore(ev.OldPath, trace);
}

Status localChangesHandler::fallBackToCreateDelete(const Event& event, std::string_view trace) {
  auto pair = watcher::RenameOrMoveAsDeleteCreateEvents(event);
  if (!pair) {
    logging::UserField(userID_)
        .WithField("err2", pair.error())
        .WithField("event", event.Path)
        .WithField("collProtocolVersion", static_cast<int>(coll_->ProtocolVersion()))
        .WithField("trace", std::string(trace))
        .Error("failed to compose a delete + create pair");
    failures_[event.Path] = event;
    return fail(pair.error());
  }
  for (auto& ev : *pair) failures_[ev.Path] = ev;
  return {};
}

}  // namespace zx::filesync
