/*
 * Answers questions about the user's links and reachable collections. Each query first resolves
 * the default collection through the user's collections monitor, then asks the server for links
 * with it, and stops at the first error. Two of the queries turn ids into base64url text for the
 * JSON writers here, while the third merges links with the collections the monitor holds.
 */
#include "drive/filesync_daemon/webfetch/links.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {

using collection::ID;

void to_json(nlohmann::ordered_json& j, const FetchLinksResponse& r) {
  j = nlohmann::ordered_json{{"id", r.ID}, {"parentID", r.ParentID}, {"defaultCollectionID", r.DefaultCollectionID}};
}

void to_json(nlohmann::ordered_json& j, const ListLinksResponse& r) {
  auto links = nlohmann::ordered_json::array();
  for (const auto& l : r.Links)
    links.push_back({{"link_id", l.LinkID}, {"parent_id", l.ParentID}, {"linked_collid", l.LinkedCollectionID}});
  j = nlohmann::ordered_json{
      {"default_collid", r.DefaultCollectionID}, {"links", std::move(links)}, {"has_more", r.HasMore}, {"next_seq", r.NextSeq}};
}

Result<FetchLinksResponse> FetchLinks(cached::FilesyncUser& user, const ID& linkedCollectionID) {
  auto dc = collection::ToV1LegacyAPI(user.CollectionsMonitor(), user.DefaultCollectionID());
  if (!dc) return fail(dc.error());
  auto links = user.WS()->FindLinks(linkedCollectionID, **dc);
  if (!links) return fail(links.error());
  // No link is an error, which also keeps front() below from being called on an empty list.
  if (links->empty()) return fail(fmt::format("no links found for linked collection {}", linkedCollectionID.UUID()));
  const auto& first = links->front();
  return FetchLinksResponse{collection::ToID(first.id()).URLEncode(), collection::ToID(first.parent_id()).URLEncode(),
                            user.DefaultCollectionID().URLEncode()};
}

Result<ListLinksResponse> ListLinks(cached::FilesyncUser& user, std::uint64_t seq) {
  auto dc = collection::ToV1LegacyAPI(user.CollectionsMonitor(), user.DefaultCollectionID());
  if (!dc) return fail(dc.error());
  const auto& coll = **dc;
  // The keys are dereferenced for the request, so a collection without them is turned away first.
  if (!coll.Keys) return fail(csclient::ErrReaderKeyNil);
  auto page = user.WS()->fetchActiveLinks(seq, coll.ID, *coll.Keys);
  if (!page) return fail(page.error());
  // Falls back to a zero id when the root's record is absent.
  const ID root = coll.RootDirInfo ? coll.RootDirInfo->ID : ID{};
  ListLinksResponse r;
  r.DefaultCollectionID = user.DefaultCollectionID().URLEncode();
  for (const auto& link : page->links()) {
    // The last path element is the directory that holds the link: for a path A, B the parent is B.
    // An empty path means that the link lies directly in the root.
    const ID parent = link.path().empty() ? root : collection::ToID(link.path().rbegin()->id());
    r.Links.push_back({collection::ToID(link.id()).URLEncode(), parent.URLEncode(),
                       collection::ToID(link.linked_collection_id()).URLEncode()});
  }
  r.HasMore = page->has_more();
  r.NextSeq = page->next_seq();
  return r;
}

// Starts from the active links, keyed by the linked collection's id as text, and adds the
// monitor's collections only where that key is still free. A collection that is linked thus
// appears once, under its link's name.
Result<std::vector<collection::SharedCollection>> FetchSharedCollections(cached::FilesyncUser& user,
                                                                         bool includeDefaultCollection) {
  auto dc = collection::ToV1LegacyAPI(user.CollectionsMonitor(), user.DefaultCollectionID());
  if (!dc) return fail(dc.error());
  auto found = user.WS()->FetchActiveLinks(**dc);
  if (!found) return fail(found.error());
  auto& byID = *found;
  for (const auto& coll : user.Collections()) {
    switch (coll->ProtocolVersion()) {
      case 1: {
        const auto* v1 = collection::ToV1(*coll);
        if (!v1) return fail(collection::ErrExpectedCollectionV1);
        const std::string key = v1->ID.URLEncode();
        // Left out are the default collection unless asked for, the mail collection, collections
        // already present through a link, and those whose root record is known but incomplete. A
        // collection with no root record at all is kept, with an empty name.
        if ((v1->ID == user.DefaultCollectionID() && !includeDefaultCollection) || v1->ID == user.MailCID() ||
            byID.contains(key) || (v1->RootDirInfo && !v1->RootDirInfo->IsComplete))
          continue;
        byID.emplace(key, collection::SharedCollection{key, v1->RootDirInfo ? v1->RootDirInfo->Name : "", false, {}, ""});
        break;
      }
      case 2: {
        const auto* v2 = collection::ToV2(*coll);
        if (!v2) return fail(collection::ErrExpectedCollectionV2);
        const std::string key = v2->Attributes.ID.URLEncode();
        // Does nothing when the key exists, so the link's entry wins here too.
        byID.try_emplace(key, collection::SharedCollection{key, v2->Attributes.Name, false, {}, ""});
        break;
      }
      // Collections of other protocol versions are passed over without an error.
      default: break;
    }
  }
  std::vector<collection::SharedCollection> out;
  out.reserve(byID.size());
  for (auto& [id, shared] : byID) out.push_back(std::move(shared));
  return out;
}

}  // namespace zx::webfetch
