/*
 * Wraps the two shell update calls in pairs, one pair for a folder and one for an item. Within a
 * pair the second call is made only if the first succeeded, and either failure ends in a single
 * error line, with nothing returned to the caller.
 */
#include "provider/drive_interface/callback/shell_notify.hpp"

#include "common/winpath.hpp"
#include "provider/shellapi/notify.hpp"

namespace zx::skyfold::callback {

void NotifyShellForDirectoryContent(const std::string& dirPath, const zx::log::Entry& logEntry) {
  zx::Status notified = shellapi::NotifyShellUpdateDirContent(dirPath);
  if (!notified) {
    notified = zx::fail(notified.error().wrap("failed to NotifyShellUpdateDirContent"));
  } else if (notified = shellapi::NotifyShellUpdateItem(dirPath); !notified) {
    // Both failures are wrapped into the same status, so the one check below logs whichever call
    // failed.
    notified = zx::fail(notified.error().wrap("failed to NotifyShellUpdateItem"));
  }
  if (!notified) {
    logEntry.WithError(notified.error()).Error("[SHELL_API] Failed to notify shell for directory content");
    return;
  }
  logEntry.Debug("[SHELL_API] notified shell for directory content");
}

// The reverse order of the folder case: the item first, then its parent. For C:\r\Docs\a.txt the
// second call gets C:\r\Docs.
void NotifyShellForNewPlaceholder(const std::string& fullPath, const zx::log::Entry& logEntry) {
  zx::Status notified = shellapi::NotifyShellUpdateItem(fullPath);
  if (!notified) {
    notified = zx::fail(notified.error().wrap("failed to NotifyShellIconChange for fullPath"));
  } else if (notified = shellapi::NotifyShellUpdateDirContent(zx::winpath::dir(fullPath)); !notified) {
    notified = zx::fail(notified.error().wrap("failed to NotifyShellIconChangeDir for parentDir"));
  }
  if (!notified) logEntry.WithError(notified.error()).Error("[SHELL_API] Failed to notify shell for new placeholder");
}

}  // namespace zx::skyfold::callback
