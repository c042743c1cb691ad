#pragma once

// The sync root's own listing. The root is registered with on-demand population off, so Windows
// never asks for it: the provider lists it itself, through the fetch flow of any folder, with
// the root's transfer state guarding it.

#include <string>

#include "common/log/logger.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

inline constexpr std::string_view kPrefetchSyncRootPrefix = "[PRE_FETCH_SYNCROOT] ";

// Every outcome is logged and recorded in the root's transfer state. Bound into the user
// context as its PrefetchSyncRoot when the user is loaded.
void PrefetchSyncRoot(usercontext::UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback
