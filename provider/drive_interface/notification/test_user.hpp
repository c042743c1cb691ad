#pragma once

// For the tests: the arguments of a user context for the user "u1" whose sync root is the path.

#include <memory>
#include <string>

#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification::testing {

inline usercontext::NewUserContextArgs UserArgs(std::string syncRootPath) {
  usercontext::NewUserContextArgs args;
  args.UserInfo = std::make_shared<usercontext::UserInfo>();
  args.UserInfo->UserID = "u1";
  args.UserInfo->SyncRootPath = std::move(syncRootPath);
  return args;
}

}  // namespace zx::skyfold::notification::testing
