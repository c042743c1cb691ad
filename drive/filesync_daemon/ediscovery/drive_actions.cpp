/*
 * Tests an activity-log action against a fixed list by exact, case-sensitive comparison.
 */
#include "drive/filesync_daemon/ediscovery/drive_actions.hpp"

#include <algorithm>
#include <array>

namespace zx::ediscovery {

namespace {

// The size is part of the type: a longer list does not compile, while too large a size would leave
// empty entries that an empty action would match.
constexpr std::array<std::string_view, 17> DriveActions{
    "update_collection",     "rename_file",        "move_file",
    "access_file",           "rename_directory",   "move_directory",
    "create_collection_node", "delete_collection_node", "create_collection",
    "acl_change",            "share_collection",   "enable_selective_sync",
    "put_org_setting",       "delete_email",       "delete_email_from_trash",
    "empty_items_from_trash", "empty_shared_items_from_trash"};

}  // namespace

bool isDriveAction(std::string_view action) {
  return std::find(DriveActions.begin(), DriveActions.end(), action) != DriveActions.end();
}

}  // namespace zx::ediscovery
