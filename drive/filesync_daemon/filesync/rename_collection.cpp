// Link folders named after their collections: the request to the manager, the stale-name test
// of a load, and the rename of the user's link entry on the server with its conflict rule.

#include "drive/filesync_daemon/filesync/rename_collection.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/filesync/rename_events.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pfs = platform::fs;
namespace pb = ::collection;

// The protocol version picks the key set: version 1 names are opened with the reader keys, version
// 2 names with the access keys. The whole set is passed, not one key, because the unwrap selects
// by the key version of the sealed content. Any other version is an error.
Result<std::string> decryptCollectionName(const collection::CollectionI& coll, const pb::SealedContent& sealedName) {
  auto keys = coll.GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  switch (coll.ProtocolVersion()) {
    case 1:
      return collection::UnwrapSealContentWithKeyVersion(sealedName, keys->ReaderKeys);
    case 2:
      return collection::UnwrapSealContentWithKeyVersion(sealedName, keys->AccessKeys);
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
}

Result<std::string> decryptCollectionName(const collection::CollectionI& coll, const collection::DirRecord& rootDir) {
  return decryptCollectionName(coll, rootDir.root_dir_name());
}

// Hands the rename to the manager's event channel and returns the answer, which
// processLinkRenameEvent supplies. lastUpdate travels with the name so that handleRenameLink can
// drop a request older than the link itself.
Status requestLinkRename(syncerManagerEventChan& eventChan, std::string_view newName, std::string_view userID,
                         std::string_view trace, std::uint64_t lastUpdate, const ID& collID, const Context& ctx) {
  logging::UserField(userID)
      .WithField("collID", collID.UUID())
      .WithField("trace", std::string(trace))
      .WithField("newName", std::string(newName))
      .WithField("lastUpdate", lastUpdate)
      .Info("requesting a link rename");
  auto answer = SendSyncerManagerEvent(eventChan, kRenameALinkEvent,
                                       renameLinkEventData{collID, std::string(newName), std::string(trace), lastUpdate},
                                       ctx);
  if (!answer)
    logging::UserField(userID)
        .WithField("trace", std::string(trace))
        .WithField("err", answer.error())
        .Error("failed to handle collection rename event");
  return answer;
}

// A prefix test for the names handleRenameLink builds after a conflict. For requestedName "Docs",
// a current name of "Docs (conflict - Old)" gives true, while "Docs" or "Docs 2" gives false. The
// argument order matters, and handleRenameLink calls it both ways round.
bool alreadyHandledConflictName(std::string_view requestedName, std::string_view current) {
  return current.starts_with(fmt::format("{} (conflict - ", requestedName));
}

// For callers that know the collection but have no notification to take a timestamp from: the root
// directory is fetched and its last_update stands in for it.
Status requestLinkRenameWithFetchLastUpdate(SyncerManager& m, const collection::CollectionI& coll,
                                            const std::string& trace) {
  auto keys = coll.GetKeys();
  if (!keys) return fail(csclient::ErrReaderKeyNil);
  // Starting from the error means a protocol version that neither branch below takes is reported
  // as invalid.
  Result<pb::FSMessage_Dir> root = fail(collection::ErrInvalidProtocolVersion);
  if (coll.ProtocolVersion() == 1)
    root = m.ws->FetchDir(coll.GetID(), coll.RootNodeID(), keys->ReaderKey(-1), false, false);
  else if (coll.ProtocolVersion() == 2)
    root = m.ws->FetchDirV2(coll.GetID(), coll.RootNodeID(), keys->AccessKey(-1), false, false, false, false);
  if (!root) return fail(root.error());
  return requestLinkRename(m.newEventChan, coll.CollectionName(), m.ws->GetUserID(),
                           fmt::format("{}-requestLinkRenameWithFetchLastUpdate", trace), root->last_update(),
                           coll.GetID(), m.ctx);
}

// Success here can also mean that nothing was asked: with the feature off, or with a root such as
// /home/u/Docs for a collection named "Docs", it returns before any fetch.
Status requestLinkRenameIfChanged(SyncerManager& m, const std::string& collRoot, const collection::CollectionI& coll,
                                  const std::string& trace) {
  if (!m.featureFlagConfig.EnableCollectionRename || coll.CollectionName() == pfs::Base(collRoot)) return {};
  return requestLinkRenameWithFetchLastUpdate(m, coll, trace);
}

// Compares the folder name of collRoot with the name of the collection's link node in the default
// collection's local store. True means the folder still carries another name; an error means the
// names could not be compared.
Result<bool> hasStaleLocalLinkName(SyncerManager& m, const ID& serverCollID, const std::string& collRoot,
                                   const logging::Entry& logEntry) {
  // The default collection holds the links and is not looked up through one.
  if (serverCollID == m.defaultCollID()) return false;
  auto linkID = m.activeCollIDToLinkIDs.Load(serverCollID);
  if (!linkID) {
    // On a miss the active links are refreshed once and the lookup is repeated, so a link that the
    // map did not yet hold is still found. A second miss is an error.
    if (auto updated = m.UpdateActiveLinks(); !updated) return fail(updated.error());
    linkID = m.activeCollIDToLinkIDs.Load(serverCollID);
    if (!linkID) return fail(fmt::format("could not find the activeLinkID for collID={}", serverCollID.UUID()));
  }
  auto defaultSyncer = m.syncControllerMap.Load(m.defaultCollID());
  if (!defaultSyncer) return fail("expected to find the default collection syncer");
  auto& store = (*defaultSyncer)->NodeStore();
  auto link = store.GetLink(*linkID);
  if (!link) {
    // A link absent from the local store counts as not stale, because there is no local name to
    // compare with yet. The case is recognised by the exact error text, so this string must stay
    // in step with the store's message.
    if (link.error().message() == fmt::format("key {} not found", linkID->String())) return false;
    logEntry.WithField("serverLinkID", linkID->UUID()).WithField("err", link.error())
        .Error("failed to get the link node from local store");
    return fail(link.error());
  }
  auto node = store.GetNode(link->ID);
  // The lookup can fail or can succeed with an empty node; both end as an error, so the
  // dereference below is reached with a real node.
  if (!node || !*node) {
    Error err = node ? Error(fmt::format("key {} not found", link->ID.String())) : node.error();
    logEntry.WithField("storelinkID", link->ID.UUID()).WithField("err", err).Error("failed to get the node from local store");
    return fail(err);
  }
  const std::string& name = (*node)->Name;
  if (pfs::Base(collRoot) == name) return false;
  // Another root may already serve this collection under the right name. With /d/Old and /d/New on
  // one ID and a link named "New", a check of /d/Old returns false, since renaming it would
  // collide with /d/New.
  for (const auto& [root, collID] : m.syncerRootPaths.Snapshot()) {
    if (collID == serverCollID && pfs::Base(root) == name) {
      logEntry.WithField("existingRoot", root).Info("existing syncer for this collID, skipping rename to avoid conflict");
      return false;
    }
  }
  logEntry.WithField("storeLinkName", name).Error("link node name does not match the collection root");
  return true;
}

// Renames the user's link entry on the server. Success also covers the cases where nothing is
// changed: no active link, a name that already matches, an outdated request, or a conflict that
// was settled before.
Status handleRenameLink(SyncerManager& m, const renameLinkEventData& data) {
  auto log = logging::UserField(m.userID()).WithField("trace", data.trace).WithField("collID", data.collID.UUID());
  const auto& def = *m.config->GetDefaultCollection();
  auto links = m.ws->FetchActiveLinks(def);
  if (!links) {
    log.WithField("err", links.error()).Error("failed to fetch active links");
    return fail(links.error());
  }
  // Points into *links, which must therefore live as long as active is used.
  const collection::SharedCollection* active = nullptr;
  for (const auto& [text, link] : *links)
    if (auto id = collection::Base64URLIDToID(link.ID); id && *id == data.collID) active = &link;
  if (!active) {
    log.Warn("no active links");
    return {};
  }
  log.WithField("linkID", active->LinkID).WithField("currentLinkName", active->Name).WithField("newCollName", data.newName)
      .Info("");
  if (active->Name == data.newName) {
    log.Info("name already matched");
    return {};
  }
  auto newVer = collection::NewVer();
  if (!newVer) return fail(newVer.error());
  auto linkID = collection::Base64URLIDToID(active->LinkID);
  if (!linkID) return fail(linkID.error());
  auto keys = def.GetKeys();
  if (!keys) return fail(csclient::ErrReaderKeyNil);
  // The record is fetched anew because it supplies what the listing is not used for here:
  // last_update, the parent ID and the version sent with the rename.
  auto record = m.ws->FetchLink(def.ID, *linkID, *keys, false);
  if (!record) return fail(record.error());
  // Keeps a late event from undoing a newer name. An event stamped 100 is dropped for a link
  // stamped 120, but goes ahead for one stamped 100, since equal stamps pass.
  if (data.lastUpdate < record->last_update()) {
    log.WithField("linkLastUpdate", record->last_update()).WithField("eventNameLastUpdate", data.lastUpdate)
        .Warn("link's last_update is newer than the last_update of the rename event");
    return {};
  }
  auto sign = csclient::WriteSignature(*keys);
  if (!sign) return fail(sign.error());
  const ID parentID = collection::ToID(record->parent_id());
  auto parent = m.ws->FetchDir(def.ID, parentID, keys->ReaderKey(-1), false, false);
  if (!parent) return fail(parent.error());
  // The rename call takes the parent directory's own key, which is stored wrapped and is opened
  // here with the default collection's reader keys.
  auto parentKey = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), keys->ReaderKeys, m.userID());
  if (!parentKey) return fail(parentKey.error());
  // Here the link's present name is the base: a link called "Docs" is left alone when the request
  // is "Docs (conflict - Old)".
  if (alreadyHandledConflictName(active->Name, data.newName)) {
    log.WithField("conflictingName", data.newName).WithField("currentLinkName", active->Name)
        .Info("conflict name already handled");
    return {};
  }
  const std::string version = collection::ToVersion(record->version()).str();
  const std::string parentVersion = collection::ToVersion(parent->version()).str();
  // Both attempts share the versions, signature and new version captured here; just the name
  // differs.
  auto rename = [&](const std::string& name) -> Status {
    auto renamed = m.ws->Rename(*sign, def.ID.view(), linkID->view(), version, *parentKey, parentID.view(),
                                parentVersion, name, newVer->view());
    if (!renamed) return fail(renamed.error());
    return {};
  };
  auto renamed = rename(data.newName);
  // Success and unrelated errors are returned as they are. A name conflict alone goes on to the
  // fallback, and it is known by this text in the error message.
  if (renamed || renamed.error().message().find("(method=UPDATE, err=NAME_CONFLICT)") == std::string::npos)
    return renamed;
  // Stops the suffix from growing. If "Old" became "Docs (conflict - Old)" earlier, a repeated
  // request for "Docs" conflicts again and ends here, not as "Docs (conflict - Docs (conflict -
  // Old))".
  if (alreadyHandledConflictName(data.newName, active->Name)) {
    log.Info("conflict name already resolved once");
    return {};
  }
  const std::string alternative = fmt::format("{} (conflict - {})", data.newName, active->Name);
  log.WithField("currentLinkName", active->Name).WithField("conflictingName", data.newName)
      .WithField("alternativeName", alternative).Warn("hit a conflict name");
  // There is no third attempt: if the alternative name fails too, that error is the result.
  return rename(alternative);
}

// Runs the rename, answers the waiting requester, then reports to a matching rename job if there
// is one. Each path through here sends one answer, including the one for a bad payload.
void SyncerManager::processLinkRenameEvent(const syncerManagerEvent& event) {
  auto log = logging::UserField(ws->GetUserID());
  // The pointer form of any_cast yields null for a payload of another type and does not throw.
  const auto* data = std::any_cast<renameLinkEventData>(&event.data);
  if (!data) {
    log.WithField("event", event.name).Warn("detect an invalid event");
    return AnswerSyncerManagerEvent(event, fail("invalid link rename event data"));
  }
  log = log.WithField("trace", data->trace);
  auto renamed = handleRenameLink(*this, *data);
  // A failed refresh is logged and leaves the answer unchanged, because the rename on the server
  // has already been dealt with.
  if (renamed && collectionsMonitor)
    if (auto refreshed = collectionsMonitor->RefreshCollection(data->collID); !refreshed)
      log.WithField("err", refreshed.error()).Error("failed to refresh collection");
  AnswerSyncerManagerEvent(event, renamed);
  // Jobs are looked up by collection and requested name, so a job is found under data->newName
  // even when the link ended up with a conflict name.
  if (!asyncJobGM || !asyncJobGM->HasCollectionRenameJob(data->collID, data->newName)) return;
  auto job = asyncJobGM->GetCollectionRenameJob(data->collID, data->newName);
  if (!job) {
    log.WithField("linkedCollectionID", data->collID.UUID()).WithField("newName", data->newName)
        .WithField("error", job.error()).Error("failed to get collection_rename job");
    return;
  }
  // nullopt reports success, which includes the requests that handleRenameLink skipped.
  asyncJobGM->ReportCollectionRename(*job, renamed ? std::nullopt : std::optional<Error>(renamed.error()));
}

// Turns a server notification into a link rename request. The returned status covers decoding the
// notification and starting the task; the outcome of the rename itself shows up in the log.
Status handleCollectionRenameEvent(SyncerManager& m, const logging::Entry& logEntry, const pb::FSMessage_Notification& n) {
  if (!m.featureFlagConfig.EnableCollectionRename) {
    logEntry.Warn("collection rename event is disabled");
    return {};
  }
  if (n.event() != pb::FSMessage_Notification::COLLECTION_RENAME) return {};
  const auto& rename = n.collection_rename();
  auto deviceID = collection::ByteToUUID(rename.last_modified_device_id());
  if (!deviceID) return fail(deviceID.error());
  const ID collID = collection::ToID(n.collection_id());
  logEntry.WithField("collID", collID.UUID()).WithField("deviceID", *deviceID).Info("received a collection rename notif event");
  // The collection is fetched for its keys and protocol version, without which the sealed new name
  // cannot be read.
  auto coll = m.ws->FetchCollection(collID);
  if (!coll) return fail(coll.error());
  auto name = decryptCollectionName(**coll, rename.new_name());
  if (!name) return fail(name.error());
  const std::uint64_t lastUpdate = rename.last_update();
  // The request waits for its answer in a separate task, so this handler can return first. The ID,
  // name and timestamp are captured by value because n and the locals may be gone by then; m is
  // held by reference and must outlive the task.
  m.go("sm-coll-rename", [&m, collID, name = *name, lastUpdate] {
    const std::string trace = fmt::format("collection-rename-{}-{}", collID.String(), lastUpdate);
    if (auto asked = requestLinkRename(m.newEventChan, name, m.ws->GetUserID(), trace, lastUpdate, collID, m.ctx); !asked)
      logging::UserField(m.userID()).WithField("trace", trace).WithField("err", asked.error())
          .Error("failed to request link rename");
  });
  return {};
}

}  // namespace zx::filesync
