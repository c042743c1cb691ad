/*
 * Converts a PathNode to and from JSON. Text is parsed first and then decoded as a value, with the
 * raw text carried along only for the failure log.
 */
#include "provider/drive_interface/drivetype/path_node.hpp"

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivetype {
namespace {

// UserID has to be logged before the reset, which clears it together with the other fields.
zx::Status Fail(PathNode& target, std::string_view raw, const zx::Error& err) {
  zx::log::Entry()
      .WithField("userID", target.UserID)
      .WithError(err)
      .Error("[DriveType] Unable to unmarshal PathNode into struct" + std::string(raw));
  target = PathNode{};
  return std::unexpected(err.wrap("failed to unmarshal PathNode into struct"));
}

}  // namespace

zx::Status DecodePathNode(const nlohmann::json& value, std::string_view raw, PathNode& target) {
  // The fields are read into locals, so the target is never left half filled.
  std::string name, id;
  zx::Status decoded = json::RequireObject(value, "PathNode");
  if (decoded) decoded = json::Text(value, "path", name);
  if (decoded) decoded = json::Text(value, "id", id);
  if (!decoded) return Fail(target, raw, decoded.error());
  auto parsed = Base64URLIDToID(id);
  if (!parsed) return std::unexpected(parsed.error());
  target = PathNode{.Name = std::move(name), .ID = *parsed, .UserID = {}};
  return {};
}

zx::Status PathNode::UnmarshalJSON(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(*this, text, value.error());
  return DecodePathNode(*value, text, *this);
}

zx::Result<std::string> PathNode::MarshalJSON() const {
  try {
    // The ordered type keeps insertion order, so "path" comes before "id"; the plain json type
    // would sort the keys.
    nlohmann::ordered_json j;
    j["path"] = Name;
    j["id"] = ID.URLEncode();
    // dump throws when Name is not valid UTF-8.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(zx::Error(e.what()).wrap("failed to marshal PathNode into struct"));
  }
}

}  // namespace zx::skyfold::drivetype
