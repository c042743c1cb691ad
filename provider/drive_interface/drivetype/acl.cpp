/*
 * Decodes lock and rights records from JSON and prints a rights record as text. Both public
 * decoders require an object, fill a local record field by field and return the first error they
 * meet. Only a complete record is moved to the caller, so out keeps its earlier value on failure.
 */
#include "provider/drive_interface/drivetype/acl.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivetype {

// Grantees come out in key order, separated by spaces. A grantee "u1" with roles 1 and 2 and
// expiration "x" prints as u1:&{ACL:[1 2] Expiration:x}, and one without a record as u1:<nil>.
std::string ACLNodeInfo::String() const {
  std::string grantees;
  for (const auto& [key, grantee] : Grantees) {
    if (!grantees.empty()) grantees += ' ';
    grantees += grantee ? fmt::format("{}:&{{ACL:[{}] Expiration:{}}}", key, fmt::join(grantee->ACL, " "),
                                      grantee->Expiration)
                        : fmt::format("{}:<nil>", key);
  }
  return fmt::format(
      "&{{NodeID:{} ACLReader:{} ACLWriter:{} Reader:{} Writer:{} Viewer:{} Expiration:{} Shareable:{} "
      "Grantees:map[{}]}}",
      NodeID, ACLReader, ACLWriter, Reader, Writer, Viewer, Expiration, Shareable, grantees);
}

zx::Status DecodeLockInfo(const nlohmann::json& value, LockInfo& out) {
  if (auto st = json::RequireObject(value, "LockInfo"); !st) return st;
  LockInfo l;
  // Each JSON key is paired with the member it fills; a new field needs its pair here, or it stays
  // empty.
  for (auto [key, field] : {std::pair{"lockedByUserId", &l.LockedByUserID}, std::pair{"lockedByDeviceId", &l.LockedByDeviceID},
                            std::pair{"lockedAt", &l.LockedAt}, std::pair{"canForceUnlockAt", &l.CanForceUnlockAt}}) {
    if (auto st = json::Text(value, key, *field); !st) return st;
  }
  out = std::move(l);
  return {};
}

namespace {

// Writes straight into out, which may be half filled after an error. That does no harm here, since
// DecodeACLNodeInfo drops its whole local record in that case.
zx::Status DecodeGrantee(const nlohmann::json& value, Grantee& out) {
  if (auto st = json::RequireObject(value, "Grantee"); !st) return st;
  if (auto st = json::Int32List(value, "acl", out.ACL); !st) return st;
  return json::Text(value, "expiration", out.Expiration);
}

}  // namespace

zx::Status DecodeACLNodeInfo(const nlohmann::json& value, ACLNodeInfo& out) {
  if (auto st = json::RequireObject(value, "ACLNodeInfo"); !st) return st;
  ACLNodeInfo a;
  if (auto st = json::Text(value, "nodeID", a.NodeID); !st) return st;
  for (auto [key, flag] : {std::pair{"acl_reader", &a.ACLReader}, std::pair{"acl_writer", &a.ACLWriter},
                           std::pair{"reader", &a.Reader}, std::pair{"writer", &a.Writer},
                           std::pair{"viewer", &a.Viewer}, std::pair{"shareable", &a.Shareable}}) {
    if (auto st = json::Flag(value, key, *flag); !st) return st;
  }
  if (auto st = json::Text(value, "expiration", a.Expiration); !st) return st;
  // Without a grantees member the map stays empty, but a value of another kind, such as a list, is
  // an error.
  if (const nlohmann::json* grantees = json::Member(value, "grantees")) {
    if (!grantees->is_object()) return zx::fail("json: cannot unmarshal " + std::string(grantees->type_name()) +
                                                " into field \"grantees\" of type map");
    for (const auto& [key, g] : grantees->items()) {
      // A null grantee stays nullopt and is still inserted, so it differs from a key that was not
      // sent; String shows it as <nil>.
      std::optional<Grantee> grantee;
      if (!g.is_null()) {
        grantee.emplace();
        if (auto st = DecodeGrantee(g, *grantee); !st) return st;
      }
      a.Grantees.insert_or_assign(key, std::move(grantee));
    }
  }
  out = std::move(a);
  return {};
}

}  // namespace zx::skyfold::drivetype
