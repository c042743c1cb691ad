/*
 * Decodes the drive client's replies for one page of a folder and for a collection. Each public
 * function parses the text, requires an object and fills a fresh result through the shared helpers
 * for entries, rights and page fields. The first error ends the decoding and is returned in place
 * of the result, so callers do not see a half-filled page.
 */
#include "provider/drive_interface/drivetype/browse.hpp"

#include <nlohmann/json.hpp>

#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivetype {
namespace {

// Sizes the list first and decodes by index, so a null element keeps its place as a default Entry:
// three elements with a null in the middle still give three entries. After an error out may be
// partly filled, which is why both callers then drop their result.
zx::Status DecodeEntries(const nlohmann::json& v, std::vector<Entry>& out) {
  std::vector<const nlohmann::json*> elements;
  if (auto st = json::Array(v, "entries", elements); !st) return st;
  out.assign(elements.size(), Entry{});
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i]->is_null()) continue;
    if (auto st = DecodeEntry(*elements[i], out[i]); !st) return st;
  }
  return {};
}

// The counters and the position of the next page, which both replies carry under the same keys.
// The last two arguments have the same type, so swapping them would compile and mix up seq and
// subseq.
zx::Status DecodePage(const nlohmann::json& v, drivetype::LocalSyncStatus& status, std::uint64_t& total,
                      std::uint64_t& seq, std::uint64_t& subseq) {
  if (auto st = json::Signed(v, "localSyncStatus", status); !st) return st;
  if (auto st = json::Unsigned(v, "total_count", total); !st) return st;
  if (auto st = json::Unsigned(v, "next_seq", seq); !st) return st;
  return json::Unsigned(v, "next_subseq", subseq);
}

// A missing rights member is no error: out keeps its defaults, in which every right is false. The
// key is a parameter because a folder reply uses "acl" and a collection reply "rootacl".
zx::Status DecodeACLMember(const nlohmann::json& v, std::string_view key, ACLNodeInfo& out) {
  const nlohmann::json* acl = json::Member(v, key);
  return acl ? DecodeACLNodeInfo(*acl, out) : zx::Status{};
}

}  // namespace

zx::Result<BrowseDirResponsePaginated> DecodeBrowseDirResponse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (auto st = json::RequireObject(*v, "BrowseDirResponsePaginated"); !st) return std::unexpected(st.error());
  BrowseDirResponsePaginated r;
  if (auto st = DecodeACLMember(*v, "acl", r.ACL); !st) return std::unexpected(st.error());
  if (auto st = DecodeEntries(*v, r.Entries); !st) return std::unexpected(st.error());
  std::vector<const nlohmann::json*> path;
  if (auto st = json::Array(*v, "path", path); !st) return std::unexpected(st.error());
  r.Path.assign(path.size(), PathNode{});
  for (std::size_t i = 0; i < path.size(); ++i) {
    // As with the entries, a null node stays in the path as a default PathNode, so the later nodes
    // do not move up.
    if (path[i]->is_null()) continue;
    // The node is decoded from the parsed value and also gets its JSON text. dump writes that text
    // anew, compact and with sorted keys, so it can differ from the bytes received.
    if (auto st = DecodePathNode(*path[i], path[i]->dump(), r.Path[i]); !st) return std::unexpected(st.error());
  }
  if (auto st = DecodePage(*v, r.LocalSyncStatus, r.TotalCount, r.NextSeq, r.NextSubseq); !st) {
    return std::unexpected(st.error());
  }
  return r;
}

zx::Result<CollectionResponse> DecodeCollectionResponse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (auto st = json::RequireObject(*v, "CollectionResponse"); !st) return std::unexpected(st.error());
  CollectionResponse r;
  // These three are read directly from the top level of the reply; the steps after them match the
  // folder reply, except that a collection has no path.
  for (auto [key, field] : {std::pair{"id", &r.ID}, std::pair{"name", &r.Name}, std::pair{"rootid", &r.RootID}}) {
    if (auto st = json::Text(*v, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto st = DecodeEntries(*v, r.Entries); !st) return std::unexpected(st.error());
  if (auto st = DecodeACLMember(*v, "rootacl", r.RootACL); !st) return std::unexpected(st.error());
  if (auto st = DecodePage(*v, r.LocalSyncStatus, r.TotalCount, r.NextSeq, r.NextSubseq); !st) {
    return std::unexpected(st.error());
  }
  return r;
}

}  // namespace zx::skyfold::drivetype
