#pragma once

// The commands that drive, by hand, states the running provider normally sets itself: the
// prevent-add and read-only deny entries, the security descriptor dump, a file's lock state, a
// toast, and a rescan by the running provider.

#include <optional>
#include <ostream>
#include <string>

#include "common/error.hpp"

namespace zx::skyfold::cli {

zx::Status preventAddEnable(const std::string& path);
// With `recursive`, every entry of the tree (files included); entries that fail are logged and
// the walk goes on. The walk follows no links.
zx::Status preventAddDisable(const std::string& path, bool recursive);
zx::Status toggleReadOnly(const std::string& path);
zx::Status securityInfo(const std::string& path);

// Prints "Locked file: <absolute path>" (or "Unlocked") on `out`, or the error line on `err`;
// the error comes back as well.
zx::Status runSetLockInternal(const std::string& path, bool locked, std::ostream& out, std::ostream& err);

struct ToastOptions {
  std::optional<std::string> message;
  std::string title = "Skyfold";
  std::string icon;
  std::string audio = "default";
  bool loop = false;
  std::string duration = "short";
};
zx::Status runToastCmd(const ToastOptions& options);

struct RescanOptions {
  std::string userID;
  std::string zxMode = "prod";
};
zx::Status runRescan(const RescanOptions& options);

}  // namespace zx::skyfold::cli
