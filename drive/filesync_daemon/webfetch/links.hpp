#pragma once

// The user's links into shared collections and the collections the user can reach, as the
// link routes answer them. Links live in the user's default collection, which is of protocol 1.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

// Ids are padded base64url text.
struct FetchLinksResponse {
  std::string ID;                   // "id"
  std::string ParentID;             // "parentID"
  std::string DefaultCollectionID;  // "defaultCollectionID"
};
void to_json(nlohmann::ordered_json& j, const FetchLinksResponse& r);

struct LinkEntry {
  std::string LinkID;              // "link_id"
  std::string ParentID;            // "parent_id"
  std::string LinkedCollectionID;  // "linked_collid"
};

struct ListLinksResponse {
  std::string DefaultCollectionID;  // "default_collid"
  std::vector<LinkEntry> Links;     // "links"
  bool HasMore = false;             // "has_more"
  std::uint64_t NextSeq = 0;        // "next_seq"
};
void to_json(nlohmann::ordered_json& j, const ListLinksResponse& r);

// The first link, in the server's order, that leads to the collection.
Result<FetchLinksResponse> FetchLinks(cached::FilesyncUser& user, const collection::ID& linkedCollectionID);

// One page of the user's links from the sequence number; the caller pages on with "next_seq"
// while "has_more" is true.
Result<ListLinksResponse> ListLinks(cached::FilesyncUser& user, std::uint64_t seq);

// Every collection the user reaches: linked ones under their link's name and path, then the
// unlinked ones the user's collections monitor holds. The mail collection never appears.
Result<std::vector<collection::SharedCollection>> FetchSharedCollections(cached::FilesyncUser& user,
                                                                         bool includeDefaultCollection);

}  // namespace zx::webfetch
