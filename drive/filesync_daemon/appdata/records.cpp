/*
 * Turns node, file, directory and link records into one-line text or JSON objects, leaving the
 * records unchanged. nlohmann::json finds the to_json overloads by argument-dependent lookup, so
 * they have to stay in the namespace of the record types.
 */
#include "drive/filesync_daemon/appdata/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zx::appdata {

std::string FSTypeName(FSType t) {
  // Switching on the number lets a kind outside 0 to 2 through as its digits: 7 gives "7".
  switch (static_cast<int>(t)) {
    case 0: return "FILE";
    case 1: return "DIR";
    case 2: return "LINK";
    default: return std::to_string(static_cast<int>(t));
  }
}

std::string StoreNode::String() const {
  return fmt::format("<id:{} name:{} pid:{} mid:{} type:{} sync:{}>", ID, Name, ParentID, MaintainerID,
                     FSTypeName(FStype), FSNodeID);
}

void to_json(nlohmann::json& j, const StoreNode& n) {
  // The kind is written as its number here, so a directory has fs_type 1 where String() shows DIR.
  j = nlohmann::json{{"parent_id", n.ParentID},
                     {"id", n.ID},
                     {"name", n.Name},
                     {"fs_type", static_cast<int>(n.FStype)},
                     {"last_modification_date", n.LastModificationDate},
                     {"msecs_mod_time", n.MsecsModTime},
                     {"maintainer_id", n.MaintainerID},
                     {"fs_node_id", n.FSNodeID},
                     {"linked_collection_id", n.LinkedCollectionID}};
}

void to_json(nlohmann::json& j, const StoreFile& f) {
  j = nlohmann::json{{"id", f.ID}, {"version", f.Version}, {"hash", f.Hash}};
}

void to_json(nlohmann::json& j, const StoreDir& d) {
  // The directory key is a secret: listings never carry it.
  j = nlohmann::json{{"id", d.ID}, {"version", d.Version}};
}

void to_json(nlohmann::json& j, const StoreLink& l) {
  j = nlohmann::json{{"id", l.ID}, {"version", l.Version}, {"linked_id", l.LinkedID}};
}

}  // namespace zx::appdata
