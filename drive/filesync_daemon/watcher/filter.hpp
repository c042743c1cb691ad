#pragma once

// Names that are never uploaded nor reported as local changes.

#include <optional>
#include <string_view>

#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::watcher {

// True for the empty name, names of 16 bytes or more that begin ".zembrix-nosync.", ".DS_Store",
// "thumbs.db", "desktop.ini" and "Icon\r" in any letter case, office temporary files (beginning
// "~$", or beginning "~WR" or "ppt" and ending ".tmp"), names beginning "#Ta" and ending ".tmp",
// and names ending ".pst.tmp".
bool DoNotUploadFilename(std::string_view name);

// Whether a path below `root` runs through a name that is never uploaded (the root's own path
// is not looked at).
bool IsRejectedPath(std::string_view root, std::string_view path);

// The event as the watcher delivers it: nothing for a rejected path; a rename or move with one
// side rejected becomes a Create of the new path or a Remove of the old one.
std::optional<Event> FilterEvent(std::string_view root, Event event);

}  // namespace zx::watcher
