#include "drive/filesync_daemon/csclient/file_download.hpp"

#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/on_demand_rewrap.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/rewrap_read_keys.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

using collection::kNewest;

// A file's read-key node: its own record's, else its maintainer.
ID readKeyNodeOf(const ::collection::FSMessage_File& file) {
  ID id = collection::ToID(file.read_key_node_id());
  return id.IsZero() ? collection::ToID(file.maintainer_id()) : id;
}

// Protocol 2: the reader keys of the node that opens the file's key, then any older versions.
Result<collection::PermissionRoleKey> v2ReaderKeys(CSClientI& ws, CSClientI& rewrap,
                                                   const collection::CollectionV2& coll,
                                                   const ::collection::FSMessage_File& file, const ID& fileID,
                                                   const std::string& trace) {
  auto resolved = resolveReadKeysWithOnDemandRewrap(rewrap, coll, ws.GetUserID(), fileID, ::collection::FILE,
                                                    collection::ToID(file.maintainer_id()), readKeyNodeOf(file),
                                                    rewrapFileProbeWrappedKey(file), trace);
  if (!resolved) return std::unexpected(resolved.error());
  return loadMissingFileReaderKeyHistory(ws, coll, file, std::move(resolved->readerKeys),
                                         resolved->actualReadKeyNodeID);
}

std::unique_ptr<DownloadReader> startDownload(std::shared_ptr<Client> client, const ID& collID, const ID& fileID,
                                              const ::collection::FSMessage_File& file,
                                              const collection::PermissionRoleKey& readerKeys,
                                              const std::string& trace, int accessType) {
  std::vector<::collection::FSMessage_Block> blocks(file.data().begin(), file.data().end());
  auto reader = client->DownloadBlocks(Context::background(), collID.view(), fileID.view(), blocks, readerKeys, trace,
                                       nullptr, accessType);
  return std::make_unique<DownloadReader>(std::move(client), std::move(reader));
}

// Stops the private client on every failure of the call.
template <class T>
Result<T> stopOnFailure(Client& c, Result<T> r) {
  if (!r) c.Stop();
  return r;
}

}  // namespace

DownloadReader::~DownloadReader() {
  // A reader dropped before its end must not leave the download or the client running.
  Reader.reset();
  if (Client_) Client_->Stop();
}

Result<std::size_t> DownloadReader::Read(char* p, std::size_t n) {
  auto got = Reader->Read(p, n);
  if (got && *got == 0 && Client_) Client_->Stop();
  return got;
}

Result<std::unique_ptr<DownloadReader>> DownloadFileWithRewrapClient(
    const csConfigI& config, const std::string& uid, std::shared_ptr<const PrivateKeyI> userKey,
    std::shared_ptr<DeviceKeyI> deviceKey, const collection::CollectionI& collI, const ID& fileID,
    const std::string& trace, int accessType, CSClientI* rewrapWS) {
  auto made = NewWS(config, uid, std::move(userKey), std::move(deviceKey));
  if (!made) return std::unexpected(made.error());
  auto client = *made;
  const auto& keys = keysOf(collI);
  const ID collID = collI.GetID();
  auto fetched = [&]() -> Result<fileAndReaderKeys> {
    switch (collI.ProtocolVersion()) {
      case 1: {
        if (!collection::ToV1(collI)) return fail(collection::ErrExpectedCollectionV1);
        auto f = client->FetchFileV1(collID, fileID, keys, true);
        if (!f) return std::unexpected(f.error());
        return fileAndReaderKeys{std::make_shared<::collection::FSMessage_File>(*f), keys.ReaderKeys};
      }
      case 2: {
        const auto* v2 = collection::ToV2(collI);
        if (!v2) return fail(collection::ErrExpectedCollectionV2);
        auto f = client->FetchFileV2(collID, fileID, keys.AccessKey(kNewest), true);
        if (!f) return std::unexpected(f.error());
        auto readerKeys = v2ReaderKeys(*client, rewrapWS ? *rewrapWS : *client, *v2, *f, fileID, trace);
        if (!readerKeys) return std::unexpected(readerKeys.error());
        return fileAndReaderKeys{std::make_shared<::collection::FSMessage_File>(*f), std::move(*readerKeys)};
      }
      default:
        return fail(ErrInvalidProtocolVersion);
    }
  }();
  auto got = stopOnFailure(*client, std::move(fetched));
  if (!got) return std::unexpected(got.error());
  return startDownload(client, collID, fileID, *got->file, got->readerKeys, trace, accessType);
}

Result<std::unique_ptr<DownloadReader>> DownloadFileVersion(const csConfigI& config, const std::string& uid,
                                                            std::shared_ptr<const PrivateKeyI> userKey,
                                                            std::shared_ptr<DeviceKeyI> deviceKey, const ID& collID,
                                                            const ID& fileID, const collection::Version& version,
                                                            const std::string& trace, int accessType) {
  return DownloadFileVersionWithRewrapClient(config, uid, std::move(userKey), std::move(deviceKey), collID, fileID,
                                             version, trace, accessType, nullptr);
}

Result<std::unique_ptr<DownloadReader>> DownloadFileVersionWithRewrapClient(
    const csConfigI& config, const std::string& uid, std::shared_ptr<const PrivateKeyI> userKey,
    std::shared_ptr<DeviceKeyI> deviceKey, const ID& collID, const ID& fileID, const collection::Version& version,
    const std::string& trace, int accessType, CSClientI* rewrapWS) {
  auto made = NewWS(config, uid, std::move(userKey), std::move(deviceKey));
  if (!made) return std::unexpected(made.error());
  auto client = *made;
  auto coll = stopOnFailure(*client, client->FetchCollection(collID));
  if (!coll) return std::unexpected(coll.error());
  auto got = stopOnFailure(*client, fetchFileAndReaderKeys(**coll, *client, fileID, version, trace,
                                                           rewrapWS ? rewrapWS : client.get()));
  if (!got) return std::unexpected(got.error());
  return startDownload(client, collID, fileID, *got->file, got->readerKeys, trace, accessType);
}

Result<fileAndReaderKeys> fetchFileAndReaderKeys(const collection::CollectionI& collI, CSClientI& ws, const ID& fileID,
                                                 const collection::Version& fileVersion, const std::string& trace,
                                                 CSClientI* rewrapWS) {
  const auto& keys = keysOf(collI);
  const ID collID = collI.GetID();
  auto sign = ReadSignature(keys);
  if (!sign) return std::unexpected(sign.error());
  switch (collI.ProtocolVersion()) {
    case 1: {
      if (!collection::ToV1(collI)) return fail(collection::ErrExpectedCollectionV1);
      auto f = ws.FetchFileVersion(collID, fileID, *sign, fileVersion);
      if (!f) return std::unexpected(f.error());
      return fileAndReaderKeys{std::make_shared<::collection::FSMessage_File>(*f), keys.ReaderKeys};
    }
    case 2: {
      const auto* v2 = collection::ToV2(collI);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto f = ws.FetchFileVersion(collID, fileID, *sign, fileVersion);
      if (!f) return std::unexpected(f.error());
      auto readerKeys = v2ReaderKeys(ws, rewrapWS ? *rewrapWS : ws, *v2, *f, fileID, trace);
      if (!readerKeys) return std::unexpected(readerKeys.error());
      return fileAndReaderKeys{std::make_shared<::collection::FSMessage_File>(*f), std::move(*readerKeys)};
    }
    default:
      return fail(ErrInvalidProtocolVersion);
  }
}

Result<collection::PermissionRoleKey> loadMissingFileReaderKeyHistory(CSClientI& ws,
                                                                      const collection::CollectionV2& collV2,
                                                                      const ::collection::FSMessage_File& file,
                                                                      collection::PermissionRoleKey readerKeys,
                                                                      const ID& readKeyNodeID) {
  if (file.data_size() == 0 || !file.data(0).has_wrapped_key()) return readerKeys;
  // The all-ones version asks for the newest key.
  const auto v = static_cast<std::int64_t>(file.data(0).wrapped_key().key_version());
  if (v == -1 ? !readerKeys.empty() : readerKeys.contains(v)) return readerKeys;
  if (readerKeys.empty()) return fail(ErrReaderKeyNil);
  const auto& keys = keysOf(collV2);
  return ws.GetACLRoleKeyHistory(collV2.GetID(), keys.AccessKey(kNewest), readKeyNodeID,
                                 ::collection::Node_ACLRole_READER, readerKeys.rbegin()->second);
}

}  // namespace zx::csclient
