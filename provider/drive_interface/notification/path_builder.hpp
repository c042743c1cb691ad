#pragma once

// The placeholders along a path that the drive client names node by node, made where missing,
// so that an item deep in a folder not yet listed can be reached.

#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "proto/notification.pb.h"
#include "provider/cldapi/entry_info.hpp"

namespace zx::skyfold::notification {

using PathNodes = google::protobuf::RepeatedPtrField<::notification::PathNodeInfo>;

// The local path of the last node; the first node must be the default collection (the root).
zx::Result<std::string> buildPathPlaceholders(const std::string& syncRootPath, const PathNodes& pathNodesInfo,
                                              const zx::log::Entry& logEntry);

// The bytes as a list of numbers, as the drive client's logs print them.
std::string rawBytes(const std::string& bytes);

// The identity of the placeholder that stands for a node at intermediatePath.
zx::Result<cldapi::EntryInfoRequest> entryInfoFromPathNode(const std::string& intermediatePath,
                                                           const ::notification::PathNodeInfo& node);

}  // namespace zx::skyfold::notification
