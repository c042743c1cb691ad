// Finding the target collection by name: the collections the user holds keys for first, then
// the links of the default collection.

#include <fmt/format.h>

#include "drive/cli/upload/session.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::cli::upload {

namespace {
using collection::kNewest;
}  // namespace

// Loads a protocol-1 collection in two steps: the root directory's info is fetched with the
// caller's keys, then both are handed to NewCollection. If the fetch fails, its error is returned
// and no collection is built.
Result<std::shared_ptr<collection::CollectionV1>> loadCollection(csclient::Client& ws, const ID& id,
                                                                 const collection::PermissionKeys& keys) {
  auto root = ws.GetRootDirInfo(id, keys);
  if (!root) return fail(root.error());
  // The keys are copied into a shared object of their own, because `keys` refers to a map entry or
  // a local of the search that goes away when the search returns.
  return collection::NewCollection(std::make_shared<collection::PermissionKeys>(keys), id,
                                   std::make_shared<collection::RootDirInfo>(std::move(*root)));
}

// The client returns the collection under a more general type, so it is cast down here. A null
// cast, meaning some other kind of collection came back, becomes ErrExpectedCollectionV2 rather
// than a null pointer in a successful result.
Result<std::shared_ptr<collection::CollectionV2>> loadCollectionV2(csclient::Client& ws, const ID& id,
                                                                   const collection::PermissionKeys& keys) {
  auto coll = ws.FetchCollectionV2(id, keys);
  if (!coll) return fail(coll.error());
  auto v2 = std::dynamic_pointer_cast<collection::CollectionV2>(*coll);
  if (!v2) return fail(Error(collection::ErrExpectedCollectionV2));
  return v2;
}

// The first match wins, and a collection the user holds keys for is taken before a link of the
// same name. A failed load or fetch ends the search with that error instead of moving on to the
// next candidate.
Result<std::shared_ptr<const collection::CollectionI>> getTargetCollection(const Context& ctx, csclient::Client& ws,
                                                                          const std::string& targetCollectionName,
                                                                          bool onlyLinkedCollection) {
  auto all = ws.FetchCollections(onlyLinkedCollection);
  if (!all) return fail(all.error());
  for (const auto& [collID, keys] : *all) {
    if (ctx.done()) return fail(*ctx.err());
    // The name is known only after loading, so candidates are loaded one by one. The access key is
    // tested first: a collection with both kinds of key is loaded as protocol 2.
    if (keys.AccessKey(kNewest)) {
      auto v2 = loadCollectionV2(ws, collID, keys);
      if (!v2) return fail(v2.error());
      if ((*v2)->Attributes.Name == targetCollectionName) return std::shared_ptr<const collection::CollectionI>(*v2);
    } else if (keys.ReaderKey(kNewest)) {
      auto v1 = loadCollection(ws, collID, keys);
      if (!v1) return fail(v1.error());
      if ((*v1)->RootDirInfo && (*v1)->RootDirInfo->Name == targetCollectionName)
        return std::shared_ptr<const collection::CollectionI>(*v1);
    }
  }

  auto def = ws.FetchDefaultCollection();
  if (!def) return fail(def.error());
  auto links = ws.FetchActiveLinks(**def);
  if (!links) return fail(links.error());
  for (const auto& [linkedID, link] : *links) {
    if (ctx.done()) return fail(*ctx.err());
    // The name is compared before the ID is decoded, so links with other names cost no key
    // request.
    if (link.Name != targetCollectionName) continue;
    auto id = collection::Base64URLIDToID(linkedID);
    if (!id) return fail(id.error());
    auto keys = ws.GetCollectionKeys(*id);
    if (!keys) return fail(keys.error());
    // The link's name has already matched, so the loaded collection's own name is not compared
    // again. If neither key is present, the loop goes on to later links.
    if (keys->AccessKey(kNewest)) {
      auto v2 = loadCollectionV2(ws, *id, *keys);
      if (!v2) return fail(v2.error());
      return std::shared_ptr<const collection::CollectionI>(*v2);
    }
    if (keys->ReaderKey(kNewest)) {
      auto v1 = loadCollection(ws, *id, *keys);
      if (!v1) return fail(v1.error());
      return std::shared_ptr<const collection::CollectionI>(*v1);
    }
  }
  return fail(fmt::format("target coll with name {} not found", targetCollectionName));
}

Result<std::shared_ptr<const collection::CollectionI>> ResolveTargetCollection(const Context& ctx,
                                                                              const std::string& id,
                                                                              csclient::Client& ws,
                                                                              const std::string& dest,
                                                                              bool onlyLinkedCollections) {
  // An empty destination means the default collection and skips the search. `id` serves just the
  // log line below.
  if (dest.empty()) {
    auto def = ws.FetchDefaultCollection();
    if (!def) return fail(def.error());
    return std::shared_ptr<const collection::CollectionI>(*def);
  }
  logging::UserField(ws.GetUserID()).WithField("id", id).Info("searching for the target collection ...");
  return getTargetCollection(ctx, ws, dest, onlyLinkedCollections);
}

Result<std::shared_ptr<collection::CollectionV2>> createCollection(const collection::PrivateKeyI& userKey,
                                                                   csclient::Client& ws,
                                                                   const std::string& collectionName) {
  // The initial collection is made first with the user's private key; if that fails,
  // CreateCollectionV2 is not called.
  auto init = collection::NewInitCollection(userKey, collectionName, 2, ws.GetUserID());
  if (!init) return fail(init.error());
  return ws.CreateCollectionV2(**init);
}

}  // namespace zx::cli::upload
