#pragma once

// The user's rights on a node as the loopback interface shows them, and the grantee record
// of an access-control node.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace collection {
enum FSRole : int;
}  // namespace collection

namespace zx::collection {

// Who holds which roles on an access-control node.
struct Grantee {
  std::vector<::collection::FSRole> ACL;  // "acl", each role as its number
  std::string Expiration;                 // "expiration"

  // Duplicates are kept.
  void AddRole(::collection::FSRole role) { ACL.push_back(role); }
  friend bool operator==(const Grantee&, const Grantee&) = default;
};

struct ACLNodeInfo {
  std::string NodeID;  // "nodeID"
  bool ACLReader = false;
  bool ACLWriter = false;
  bool Reader = false;
  bool Writer = false;
  bool Viewer = false;
  std::string Expiration;
  bool Shareable = false;
  std::map<std::string, std::shared_ptr<Grantee>> Grantees;

  bool operator==(const ACLNodeInfo& other) const;
};

// {"nodeID","acl_reader","acl_writer","reader","writer","viewer","expiration","shareable",
// "grantees"} in that order; no grantees are written as null.
nlohmann::ordered_json ACLNodeInfoToJSON(const ACLNodeInfo& info);
Result<ACLNodeInfo> ACLNodeInfoFromJSON(const nlohmann::json& j);

}  // namespace zx::collection
