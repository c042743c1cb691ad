#include "drive/filesync_daemon/webfetch/entries.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "common/winpath.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;

// A listing of at most this many entries is enough to write below a directory.
constexpr std::int64_t kListingLimit = 500;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the innermost error is the server's answer of that status to that method.
bool isStatusError(const Error& err, int method, int status) {
  const Error* e = &err;
  while (e->cause() != nullptr) e = e->cause();
  return e->message() == collection::MethodStatusText(method, status);
}

collection::GetCollFunc only(std::shared_ptr<const collection::CollectionI> coll) {
  return [coll](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> { return coll; };
}

}  // namespace

Result<csclient::ParentAndKeys> getDirParentAndKeys(const collection::GetCollFunc& lookup, csclient::Client& ws,
                                                    const ID& collID, const ID& parentID) {
  return ws.FetchParentAndKeys(collID, parentID, lookup);
}

std::pair<bool, Status> hasConflictingName(csclient::Client& ws, std::string_view name,
                                           const collection::CollectionV1& defaultCollection) {
  if (!defaultCollection.Keys || !defaultCollection.RootDirInfo) return {false, fail(csclient::ErrReaderKeyNil)};
  auto reader = defaultCollection.Keys->ReaderKey(-1);
  if (!reader) return {false, fail(csclient::ErrReaderKeyNil)};
  auto root = ws.FetchDirWithLimit(defaultCollection.ID, defaultCollection.RootDirInfo->ID, reader, false, false,
                                   kListingLimit);
  if (!root) return {false, fail(root.error())};
  auto entries = collection::ParseEntries(*root, defaultCollection, *defaultCollection.Keys, false, ws.GetUserID());
  if (!entries) return {false, fail(entries.error())};
  for (const auto& e : *entries) {
    // Names, not paths: nothing is cleaned before they compare.
    if (winpath::equal_fold(e.Name, name)) return {true, fail("CONFLICT")};
  }
  return {false, {}};
}

Status CreateLink(const csclient::csConfigI& config, const std::string& userID,
                  std::shared_ptr<const collection::PrivateKeyI> userKey,
                  std::shared_ptr<collection::DeviceKeyI> deviceKey, const ID& linkedCollectionID,
                  const std::string& linkName) {
  auto ws = csclient::NewWS(config, userID, std::move(userKey), std::move(deviceKey));
  if (!ws) return fail(ws.error());
  struct stopper {
    csclient::Client& c;
    ~stopper() { c.Stop(); }
  } stop{**ws};
  auto coll = (*ws)->FetchDefaultCollection();
  if (!coll) return fail(coll.error());
  const auto& dc = **coll;
  if (auto [clash, err] = hasConflictingName(**ws, linkName, dc); clash || !err) return err;
  if (!dc.Keys || !dc.Keys->ReaderKey(-1)) return fail(csclient::ErrReaderKeyNil);
  if (!dc.Keys->WriterKey(-1)) return fail(csclient::ErrWriterKeyNil);
  auto linkID = collection::NewID();
  if (!linkID) return fail(linkID.error());
  auto version = collection::NewVer();
  if (!version) return fail(version.error());
  return (*ws)->CreateLink(dc.ID, linkedCollectionID, *dc.Keys, dc.RootDirInfo->ID, dc.RootDirInfo->Version,
                           dc.RootDirInfo->Key, linkName, *linkID, *version);
}

Result<collection::Entry> CreateFile(csclient::Client& ws, const std::string& fileName, const fsutil::Readable& src,
                                     const std::string& trace, const ID& collID, const ID& parentID) {
  auto coll = ws.FetchCollection(collID);
  if (!coll) return fail(coll.error());
  auto parent = ws.FetchParentAndKeys(collID, parentID, only(*coll));
  if (!parent) return fail(parent.error());
  auto fileID = collection::NewID();
  if (!fileID) return fail(fileID.error());
  auto bar = csclient::ComputeBlockRangesAndPrepareBar(src, ws.GetDefaultBlockSize());
  if (!bar) return fail(bar.error());
  auto fileVersion = collection::NewVer();
  if (!fileVersion) return fail(fileVersion.error());
  auto cancel = with_cancel(zx::Context::background());
  const std::string parentVer = parent->Parent->version().substr(0, 32);
  const std::string lastLocalChange = rfc3339::format_local(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  auto file = csclient::CreateFileWithUploadBlocks(cancel, ws, collID.str(), fileID->str(), parent->ReadKey,
                                                   parent->SignKeys, parentID.str(), parentVer, fileVersion->str(),
                                                   parent->ParentKey, fileName, src, trace, lastLocalChange,
                                                   bar->get());
  cancel.cancel();
  if (!file) return fail(file.error());
  // The entry takes its id from the server's record: without one there is nothing to answer.
  if (file->id().size() < 16)
    return fail(fmt::format("the created file's record has an id of {} bytes", file->id().size()));
  auto entry = collection::NewEntry(collection::ToID(file->id()), fileName, pb::FILE, false, ws.GetUserID(),
                                    fileVersion->str());
  entry.Size = file->has_file_size() ? file->file_size() : 0;
  return entry;
}

Status CreateCloudDirectory(const collection::GetCollFunc& lookup, csclient::Client& ws, const std::string& dirName,
                            const std::vector<csclient::CallOption>& opts, const ID& collID, const ID& parentID,
                            const ID& entryID, const collection::Version& version) {
  auto start = std::chrono::steady_clock::now();
  auto parent = getDirParentAndKeys(lookup, ws, collID, parentID);
  if (!parent) return fail(parent.error());
  const double getKeysDuration = since(start);
  auto dirKey = collection::NewFileKey(ws.GetUserID());
  if (!dirKey) return fail(dirKey.error());
  start = std::chrono::steady_clock::now();
  if (auto st = ws.CreateDir(collID.str(), &parent->ReadKey, parent->SignKeys, parent->Parent->id(),
                             parent->Parent->version(), parent->ParentKey, dirName, entryID.str(), version.str(),
                             *dirKey, opts);
      !st)
    return st;
  // Names are the user's content: the record carries the name's length only.
  logging::UserField(ws.GetUserID())
      .WithField("collID", collID.UUID())
      .WithField("parentID", parentID.UUID())
      .WithField("entryID", entryID.UUID())
      .WithField("dirNameLength", static_cast<std::uint64_t>(dirName.size()))
      .WithField("getKeysDuration", getKeysDuration)
      .WithField("createDirDuration", since(start))
      .Info("CreateCloudDirectory completed");
  return {};
}

Result<collection::Entry> CreateDirectory(const collection::GetCollFunc& lookup, csclient::Client& ws,
                                          const std::string& dirName, const ID& collID, const ID& parentID) {
  auto parent = getDirParentAndKeys(lookup, ws, collID, parentID);
  if (!parent) return fail(parent.error());
  auto dirID = collection::NewID();
  if (!dirID) return fail(dirID.error());
  auto version = collection::NewVer();
  if (!version) return fail(version.error());
  auto dirKey = collection::NewFileKey(ws.GetUserID());
  if (!dirKey) return fail(dirKey.error());
  if (auto st = ws.CreateDir(collID.str(), &parent->ReadKey, parent->SignKeys, parent->Parent->id(),
                             parent->Parent->version(), parent->ParentKey, dirName, dirID->str(), version->str(),
                             *dirKey);
      !st)
    return fail(st.error());
  return collection::NewEntry(*dirID, dirName, pb::DIR, false, ws.GetUserID(), version->str());
}

Status RenameID(const collection::GetCollFunc& lookup, csclient::Client& ws, ::collection::FSType fstype,
                const std::string& newName, bool collectionRename, asyncjob::AsyncJobManager* agm,
                const std::string& requestID, const ID& collID, const ID& parentID, const ID& entryID) {
  auto coll = lookup(collID);
  if (!coll) return fail(coll.error());
  if (!(*coll)->GetKeys()) return fail(csclient::ErrInvalidProtocolVersion);
  auto info = ws.GetEntity((*coll)->GetID(), entryID, fstype, *(*coll)->GetKeys(), false);
  if (!info) return fail(info.error());
  auto newVer = collection::NewVer();
  if (!newVer) return fail(newVer.error());
  if (fstype == pb::LINK && collectionRename) {
    if (agm == nullptr) return fail("no job manager to track the collection rename");
    auto linked = lookup(info->CollID);
    if (!linked) return fail(linked.error());
    const std::string trace = fmt::format("set-coll-attributes-{}", requestID);
    const std::string oldName = (*linked)->CollectionName();
    // Names are the user's content: the records carry their lengths only.
    auto log = logging::UserField(ws.GetUserID())
                   .WithField("trace", trace)
                   .WithField("collID", collID.UUID())
                   .WithField("dirID", parentID.UUID())
                   .WithField("linkID", entryID.UUID())
                   .WithField("newNameLength", static_cast<std::uint64_t>(newName.size()))
                   .WithField("oldNameLength", static_cast<std::uint64_t>(oldName.size()));
    log.Info("rename a collection");
    if (auto st = ws.SetCollectionAttributes(**linked, newName); !st) {
      log.WithField("err", st.error()).Error("failed to set the collection attributes");
      return st;
    }
    auto job = agm->TrackCollectionRename(info->CollID, entryID, newName, oldName, ws.GetUserID(), trace, requestID);
    if (!job) {
      log.WithField("err", job.error()).Error("failed to track the collection rename event");
      return fail(job.error());
    }
    return {};
  }
  return ws.RenameID(**coll, parentID, entryID, info->CurrentVersion, fstype, newName, *newVer);
}

Status MoveID(csclient::Client& ws, ::collection::FSType fstype, const std::string& entryName, const ID& collID,
              const ID& parentID, const ID& entryID, const ID& newParentID) {
  auto coll = ws.FetchCollection(collID);
  if (!coll) return fail(coll.error());
  if (!(*coll)->GetKeys()) return fail(csclient::ErrInvalidProtocolVersion);
  auto info = ws.GetEntity(collID, entryID, fstype, *(*coll)->GetKeys(), false);
  if (!info) return fail(info.error());
  auto newVer = collection::NewVer();
  if (!newVer) return fail(newVer.error());
  return ws.MoveID(**coll, parentID, entryID, entryName, info->CurrentVersion, fstype, newParentID, *newVer);
}

Status DeleteID(csclient::Client& ws, ::collection::FSType fstype, bool expunge, const ID& collID,
                const ID& entryID) {
  auto coll = ws.FetchCollection(collID);
  if (!coll) return fail(coll.error());
  if (!(*coll)->GetKeys()) return fail(csclient::ErrInvalidProtocolVersion);
  const auto& keys = *(*coll)->GetKeys();
  csclient::SigningKeys signKeys;
  switch ((*coll)->ProtocolVersion()) {
    case 1: {
      auto s = csclient::WriteSignature(keys);
      if (!s) return fail(s.error());
      signKeys = std::move(*s);
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(**coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto maintainer = csclient::GetEntityMaintainerID(ws, collID, entryID, fstype, keys, expunge);
      if (!maintainer) {
        const auto& err = maintainer.error();
        if (fstype == pb::FILE && !expunge && isStatusError(err, pb::FETCH_FILE, pb::NOT_FOUND)) {
          // Already in the trash: the read with deleted entries tells.
          auto again = ws.FetchFileV2(collID, entryID, keys.AccessKey(-1), true);
          if (!again) return fail(again.error());
          return {};
        }
        if (fstype == pb::DIR && !expunge && isStatusError(err, pb::FETCH_DIR, pb::NOT_FOUND)) {
          auto again = ws.FetchDirV2WithLimit(collID, entryID, keys.AccessKey(-1), false, true, false, false,
                                              kListingLimit);
          if (!again) return fail(again.error());
          return {};
        }
        if (fstype != pb::FILE && fstype != pb::DIR)
          return fail(fmt::format("unexpected fstype: {}", collection::EnumText(pb::FSType_descriptor(), fstype)));
        return fail(err);
      }
      auto node = v2->ACLTree.find(*maintainer);
      if (node == v2->ACLTree.end() || !node->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
      auto s = csclient::ACLNodeWriteSignature(keys, *node->second.Keys, node->second.ID);
      if (!s) return fail(s.error());
      signKeys = std::move(*s);
      break;
    }
    default: return fail(csclient::ErrInvalidProtocolVersion);
  }
  auto info = ws.GetEntity(collID, entryID, fstype, keys, expunge);
  if (!info) return fail(info.error());
  auto st = expunge ? ws.Expunge(signKeys, collID.str(), entryID.str(), info->CurrentVersion.str())
                    : ws.Delete(signKeys, collID.str(), entryID.str(), info->CurrentVersion.str());
  if (!st && isStatusError(st.error(), pb::DELETE, pb::NOT_FOUND)) {
    logging::UserField(ws.GetUserID())
        .WithField("id", entryID.UUID())
        .WithField("expunged", expunge)
        .WithField("version", info->CurrentVersion.UUID())
        .Warn("not found on the server");
    return {};
  }
  return st;
}

}  // namespace zx::webfetch
