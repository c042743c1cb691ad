#pragma once

// The folders that Windows names for a user, mapped to their Linux counterparts in one place.
// Each can be moved by its environment variable, which is how tests point them at a temporary
// folder:
//   local application data  LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share
//   the user's cache folder $XDG_CACHE_HOME, else $HOME/.cache
//   the user's home folder  $HOME, else the account's home from the password database

#include <string>

#include "common/error.hpp"

namespace zx::platform::folders {

zx::Result<std::string> LocalAppData();
zx::Result<std::string> UserCacheDir();
zx::Result<std::string> UserHomeDir();

}  // namespace zx::platform::folders
