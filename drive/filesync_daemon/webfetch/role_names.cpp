#include "drive/filesync_daemon/webfetch/role_names.hpp"

#include "drive/filesync_daemon/collection/enums.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {

std::string roleName(int role, bool viewOnly) {
  if (role == ::collection::READER && viewOnly) return "VIEWER";
  return collection::EnumText(::collection::FSRole_descriptor(), role);
}

}  // namespace zx::webfetch
