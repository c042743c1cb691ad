#pragma once

// A server lock on a file and the user's rights on a node, as the drive client sends them; the
// provider carries role numbers and times as received.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zx::skyfold::drivetype {

struct LockInfo {
  std::string LockedByUserID;    // "lockedByUserId"
  std::string LockedByDeviceID;  // "lockedByDeviceId"
  std::string LockedAt;          // "lockedAt"
  std::string CanForceUnlockAt;  // "canForceUnlockAt"

  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// One grantee of a node: its roles (`FSRole` numbers) and when the grant ends.
struct Grantee {
  std::vector<std::int32_t> ACL;  // "acl"
  std::string Expiration;         // "expiration"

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
  // A grantee may be null in the reply; the key is kept.
  std::map<std::string, std::optional<Grantee>> Grantees;

  bool GetReader() const { return Reader; }
  bool GetWriter() const { return Writer; }
  bool GetViewer() const { return Viewer; }
  // The record with its field names, for debugging texts.
  std::string String() const;

  friend bool operator==(const ACLNodeInfo&, const ACLNodeInfo&) = default;
};

zx::Status DecodeLockInfo(const nlohmann::json& value, LockInfo& out);
zx::Status DecodeACLNodeInfo(const nlohmann::json& value, ACLNodeInfo& out);

}  // namespace zx::skyfold::drivetype
