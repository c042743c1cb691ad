#pragma once

// What the node store sees of a collection that the collection store holds: the root
// directory record and the entries of its change log, for listings and link reads.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "proto/collections.pb.h"

namespace zx::collserver {

struct CollectionViewItem {
  std::uint64_t seq = 0, subseq = 0;
  std::variant<::collection::FSMessage_Dir, ::collection::FSMessage_File, ::collection::FSMessage_Link> entry;
};

struct CollectionView {
  std::uint64_t protocol = 0;
  // id, version, wrapped directory key and name of the root; protocol 2 adds its ACL node's
  // maintainer, grants and scoped name.
  ::collection::FSMessage_Dir root;
  std::vector<CollectionViewItem> items;    // the newest record of each id, in change order
  std::map<std::string, std::string> names; // entry id -> encrypted name
  std::set<std::string> aclNodes;           // directories that are ACL nodes
  std::map<std::string, ::collection::FSMessage_Dir> aclRecords;  // their records as ACL_TREE has them
  std::set<std::string> members;  // lower-cased ids of the users who hold a role, through a group or a node grant
};

}  // namespace zx::collserver
