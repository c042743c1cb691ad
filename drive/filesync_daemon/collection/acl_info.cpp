/*
 * Compares a node's rights record by content and converts it to and from JSON. Writing uses an
 * ordered object, so the fields keep the order in which they are assigned. Reading pulls the plain
 * fields through a Reader whose status is checked at the end, while a wrong shape inside the
 * grantees fails on the spot. A null grantee pointer is a state of its own in the comparison and
 * in both conversions, distinct from a grantee without roles.
 */
#include "drive/filesync_daemon/collection/acl_info.hpp"

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/collection/json_read.hpp"

namespace zx::collection {

// Grantees are held by pointer, so the map's own equality would compare addresses instead of
// contents. With the sizes already equal, finding every user of this side on the other also rules
// out extra users there, so one walk is enough.
bool ACLNodeInfo::operator==(const ACLNodeInfo& o) const {
  if (NodeID != o.NodeID || ACLReader != o.ACLReader || ACLWriter != o.ACLWriter || Reader != o.Reader ||
      Writer != o.Writer || Viewer != o.Viewer || Expiration != o.Expiration || Shareable != o.Shareable ||
      Grantees.size() != o.Grantees.size())
    return false;
  for (const auto& [user, g] : Grantees) {
    auto it = o.Grantees.find(user);
    if (it == o.Grantees.end()) return false;
    // Two null grantees count as equal, one null does not; this has to come before both pointers
    // are dereferenced.
    if ((g == nullptr) != (it->second == nullptr)) return false;
    if (g && !(*g == *it->second)) return false;
  }
  return true;
}

nlohmann::ordered_json ACLNodeInfoToJSON(const ACLNodeInfo& info) {
  nlohmann::ordered_json j;
  j["nodeID"] = info.NodeID;
  j["acl_reader"] = info.ACLReader;
  j["acl_writer"] = info.ACLWriter;
  j["reader"] = info.Reader;
  j["writer"] = info.Writer;
  j["viewer"] = info.Viewer;
  j["expiration"] = info.Expiration;
  j["shareable"] = info.Shareable;
  if (info.Grantees.empty()) {
    j["grantees"] = nullptr;
  } else {
    nlohmann::ordered_json grantees = nlohmann::ordered_json::object();
    for (const auto& [user, g] : info.Grantees) {
      if (!g) {
        grantees[user] = nullptr;
        continue;
      }
      nlohmann::ordered_json acl = nlohmann::ordered_json::array();
      // Order and duplicates are written as they stand, because the grantee comparison looks at
      // the role vector element by element.
      for (auto role : g->ACL) acl.push_back(static_cast<int>(role));
      // Each inner list is a pair that starts with a string, which makes the library build an
      // object here and not an array.
      grantees[user] = {{"acl", std::move(acl)}, {"expiration", g->Expiration}};
    }
    j["grantees"] = std::move(grantees);
  }
  return j;
}

Result<ACLNodeInfo> ACLNodeInfoFromJSON(const nlohmann::json& j) {
  ACLNodeInfo info;
  // JSON null gives the default record, with no rights and no grantees, and is not an error.
  if (j.is_null()) return info;
  if (!j.is_object()) return fail("json: cannot read an ACL node info from a non-object");
  json_read::Reader r(j);
  r.text("nodeID", info.NodeID);
  r.boolean("acl_reader", info.ACLReader);
  r.boolean("acl_writer", info.ACLWriter);
  r.boolean("reader", info.Reader);
  r.boolean("writer", info.Writer);
  r.boolean("viewer", info.Viewer);
  r.text("expiration", info.Expiration);
  r.boolean("shareable", info.Shareable);
  // A missing key and a null both leave the map empty, which matches how an empty map is written.
  if (auto it = j.find("grantees"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("json: grantees must be an object");
    for (const auto& [user, g] : it->items()) {
      if (g.is_null()) {
        info.Grantees[user] = nullptr;
        continue;
      }
      if (!g.is_object()) return fail("json: a grantee must be an object");
      auto grantee = std::make_shared<Grantee>();
      json_read::Reader gr(g);
      gr.text("expiration", grantee->Expiration);
      if (auto acl = g.find("acl"); acl != g.end() && !acl->is_null()) {
        if (!acl->is_array()) return fail("json: a grantee's acl must be a list");
        for (const auto& role : *acl) {
          // 2 passes, while 2.0 and "2" are refused. The number is then cast without comparing it
          // to the named roles.
          if (!role.is_number_integer()) return fail("json: a role must be a number");
          grantee->ACL.push_back(static_cast<::collection::FSRole>(role.get<int>()));
        }
      }
      if (auto st = gr.status(); !st) return fail(st.error());
      info.Grantees[user] = std::move(grantee);
    }
  }
  // Checked last, so a malformed grantee is reported ahead of a bad top-level field.
  if (auto st = r.status(); !st) return fail(st.error());
  return info;
}

}  // namespace zx::collection
