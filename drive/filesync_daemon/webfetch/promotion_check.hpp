#pragma once

// Whether a directory may be promoted to a collection of its own now: without local sync
// always; with it, once no edit runs in it and its local copy is complete (or not kept).

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct CanDirBePromotedResponse {
  bool CanBePromoted = false;  // "can_be_promoted"
  std::string Reason;          // "reason"
};
void to_json(nlohmann::ordered_json& j, const CanDirBePromotedResponse& r);

// The answer is always filled: with an error, its reason is the error's text. With local sync
// on, the directory is taken to lie in the default collection.
std::pair<CanDirBePromotedResponse, Status> CanDirBePromoted(cached::FilesyncUser& user, const collection::ID& dirID);

}  // namespace zx::webfetch
