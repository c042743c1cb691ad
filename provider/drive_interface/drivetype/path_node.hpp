#pragma once

// One node of a server path in a directory listing.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"

namespace zx::skyfold::drivetype {

struct PathNode {
  std::string Name;  // "path"
  drivetype::ID ID;  // "id", padded base64url
  // Never part of the JSON form; names the user in the record of a decoding failure.
  std::string UserID;

  // A JSON failure is logged and leaves the node empty; an id that does not decode leaves the
  // node as it was; success leaves UserID empty.
  zx::Status UnmarshalJSON(std::string_view text);
  // {"path": Name, "id": ID}
  zx::Result<std::string> MarshalJSON() const;

  friend bool operator==(const PathNode&, const PathNode&) = default;
};

// `raw` is the node's JSON text, for the record of a failure.
zx::Status DecodePathNode(const nlohmann::json& value, std::string_view raw, PathNode& target);

}  // namespace zx::skyfold::drivetype
