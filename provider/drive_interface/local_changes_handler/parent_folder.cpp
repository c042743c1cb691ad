#include "provider/drive_interface/local_changes_handler/parent_folder.hpp"

#include "platform/fs/fs.hpp"

namespace zx::skyfold::local_changes_handler {

Result<placeholder::FolderFacts> recentParentFolder::Of(const std::string& folder) {
  const auto now = std::chrono::steady_clock::now();
  // Taken before the reading, so that a folder put in place meanwhile fails the next match.
  auto identity = platform::fs::Stat(folder);
  if (identity && last_ && last_->folder == folder && now - last_->at < kServesFor &&
      last_->device == identity->device && last_->inode == identity->inode) {
    return last_->facts;
  }
  last_.reset();
  auto facts = placeholder::PlaceholderAndEntryInfoFromPath(folder);
  if (identity && facts && facts->IsPlaceholder && facts->EntryInfo) {
    last_ = reading{folder, identity->device, identity->inode, now, *facts};
  }
  return facts;
}

}  // namespace zx::skyfold::local_changes_handler
