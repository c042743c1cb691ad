#pragma once

// The user's rights on one item applied to the sync root: a folder without write right can
// neither be deleted nor added to, a file without it is write-blocked.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

zx::Status enableOrDeletePreventAddACL(bool hasWriteAccess, const std::string& fullPath, std::string_view logPrefix,
                                       usercontext::UserContext& userContext, const zx::log::Entry& logEntry);
zx::Status ApplyACLForFolder(const std::string& fullPath, bool hasWriteAccess, std::string_view logPrefix,
                             usercontext::UserContext& userContext, const zx::log::Entry& logEntry);
zx::Status ApplyACLForFile(const std::string& fullPath, bool hasWriteAccess, usercontext::UserContext& userContext,
                           const std::string& trace, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback
