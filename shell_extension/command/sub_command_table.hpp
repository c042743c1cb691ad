#pragma once

// The nine sub-commands of the context-menu entry, in menu order, and which of them a
// selection is offered.

#include <array>
#include <cstddef>
#include <vector>

#include "platform/com/com.hpp"
#include "shell_extension/client/placeholder_info.hpp"

namespace zx::shell_extension {

enum SubCommandId : int {
  kFileView = 0,
  kFileLock = 1,
  kFileUnlock = 2,
  kFileCopyLink = 3,
  kFileHelp = 4,
  kFolderView = 5,
  kFolderShare = 6,
  kFolderCopyLink = 7,
  kFolderHelp = 8,
};

struct SubCommandRow {
  int id;
  platform::com::GUID canonicalName;
  const char16_t* title;
  const char16_t* tooltip;
  const char16_t* icon;
  bool forFolders;
  bool forFiles;
};

extern const std::array<SubCommandRow, 9> kSubCommands;

// The rows offered, in menu order: the folder rows when the selection has a folder, else the
// file rows; Lock or Unlock by the first item's lock; Share only for one folder that may share.
std::vector<int> BuildSubCommandList(bool hasFolder, bool shareBlocked, std::size_t pathCount,
                                     const PlaceholderInfo& info);

}  // namespace zx::shell_extension
