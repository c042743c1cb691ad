/*
 * Lists the stored versions of a file and brings an older one back. Both operations open a client
 * through connect(), and an OwnClient on the stack stops it on every return path. Listing signs
 * with the collection's read signature and copies the indexed history into plain records sorted by
 * time. Restoring first finds the file's current version and a write signature, whose source
 * depends on the collection's protocol version, and then sends one request with both.
 */
#include "drive/filesync_daemon/webfetch/file_versions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

using collection::ID;

// A client for one call, stopped however the call ends.
struct OwnClient {
  // Null until connect() succeeds, so a failed connection leaves the destructor nothing to stop.
  std::shared_ptr<csclient::Client> ws;
  ~OwnClient() {
    if (ws) ws->Stop();
  }
};

// Hands the client to own before returning it. The caller declares own first and keeps it until
// its last request, because the client is stopped when own goes out of scope.
Result<std::shared_ptr<csclient::Client>> connect(OwnClient& own, const csclient::csConfigI& config,
                                                  const std::string& userID,
                                                  std::shared_ptr<const collection::PrivateKeyI> userKey,
                                                  std::shared_ptr<collection::DeviceKeyI> deviceKey) {
  auto ws = csclient::NewWS(config, userID, std::move(userKey), std::move(deviceKey));
  if (!ws) return fail(ws.error());
  own.ws = *ws;
  return *ws;
}

}  // namespace

// The ordered object keeps the keys in the order they are assigned here.
void to_json(nlohmann::ordered_json& j, const VersionMetadata& v) {
  j = nlohmann::ordered_json::object();
  j["lastModificationDate"] = v.LastModificationDate;
  j["version"] = v.Version;
  j["size"] = v.Size;
  j["createdBy"] = v.CreatedBy;
}

Result<std::vector<VersionMetadata>> ListFileVersions(const csclient::csConfigI& config, const std::string& userID,
                                                      std::shared_ptr<const collection::PrivateKeyI> userKey,
                                                      std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                                      const ID& collID, const ID& fileID) {
  OwnClient own;
  auto ws = connect(own, config, userID, std::move(userKey), std::move(deviceKey));
  if (!ws) return fail(ws.error());
  auto keys = (*ws)->GetCollectionKeys(collID);
  if (!keys) return fail(keys.error());
  auto sig = csclient::ReadSignature(*keys);
  if (!sig) return fail(sig.error());
  auto history = (*ws)->ListFileVersions(collID, fileID, *sig);
  if (!history) return fail(history.error());
  // The index is given the history by address, so history stays in scope until the loop below has
  // copied everything out of it.
  auto index = collection::Index(&*history, userID);
  // Null when the history holds nothing for this file, which is reported as an error rather than
  // as an empty list.
  const auto* file = index.GetFileIndex(fileID);
  if (!file) return fail("ListVersions.GetFileIndex: cannot find fileIndex");
  std::vector<VersionMetadata> out;
  out.reserve(file->Len());
  for (const auto& v : file->GetFileVersions()) {
    VersionMetadata m;
    // Kept as a number for the sort. As text, 09:45+01:00 comes before 10:30+02:00, although the
    // first is 08:45 UTC and the second 08:30 UTC.
    m.lastUpdate = v->last_update();
    // A version without an update time gets an empty date instead of a formatted default value.
    m.LastModificationDate = v->has_last_update() ? collection::TimeToRFC(v->last_update()) : std::string{};
    m.Version = base64::encode(v->version(), base64::Variant::url);
    m.Size = v->file_size();
    m.CreatedBy = v->created_by();
    out.push_back(std::move(m));
  }
  // By the server's time, not by its local-time text, whose order breaks across a change of
  // zone offset.
  std::stable_sort(out.begin(), out.end(),
                   [](const VersionMetadata& a, const VersionMetadata& b) { return a.lastUpdate < b.lastUpdate; });
  return out;
}

// Nothing is changed until the last line: each earlier step only reads, so a failure there leaves
// the file as it was.
Status RestoreFileVersion(const csclient::csConfigI& config, const std::string& userID,
                          std::shared_ptr<const collection::PrivateKeyI> userKey,
                          std::shared_ptr<collection::DeviceKeyI> deviceKey, const ID& collID, const ID& fileID,
                          const collection::Version& version) {
  OwnClient own;
  auto ws = connect(own, config, userID, std::move(userKey), std::move(deviceKey));
  if (!ws) return fail(ws.error());
  auto coll = (*ws)->FetchCollection(collID);
  if (!coll) return fail(coll.error());
  auto keys = (*coll)->GetKeys();
  if (!keys) return fail("the collection carries no keys");
  csclient::SigningKeys sig;
  collection::Version current;
  switch ((*coll)->ProtocolVersion()) {
    case 1: {
      auto write = csclient::WriteSignature(*keys);
      if (!write) return fail(write.error());
      // Fetched for its version alone; in protocol 1 the signature comes from the collection's
      // keys and does not depend on the file.
      auto file = (*ws)->FetchFileV1(collID, fileID, *keys, false);
      if (!file) return fail(file.error());
      sig = std::move(*write);
      current = collection::ToVersion(file->version());
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(**coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto file = (*ws)->FetchFileV2(collID, fileID, keys->AccessKey(-1), false);
      if (!file) return fail(file.error());
      // In protocol 2 the file has to be fetched before signing, since it names the ACL node that
      // maintains it, and the signature is made with that node's keys.
      const ID maintainer = collection::ToID(file->maintainer_id());
      auto node = v2->ACLTree.find(maintainer);
      // A node that is absent and one that is present without keys end in the same error. The
      // order matters, as the iterator may be dereferenced only when the node was found.
      if (node == v2->ACLTree.end() || !node->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
      auto write = csclient::ACLNodeWriteSignature(*keys, *node->second.Keys, maintainer);
      if (!write) return fail(write.error());
      sig = std::move(*write);
      current = collection::ToVersion(file->version());
      break;
    }
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
  // Sends both versions: the one the file has now, read above, and the one to bring back.
  return (*ws)->RestoreFileVersion(collID.view(), fileID.view(), sig, current.view(), version.view());
}

}  // namespace zx::webfetch
