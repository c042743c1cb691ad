#pragma once

// The dispatch's parent-folder test of a Create, answered for the jobs of one folder that a
// lane runs one after another from one reading. A burst of new files in a folder would
// otherwise open that folder once per file. A folder found to be a placeholder is taken as such
// for the jobs that follow within a few milliseconds, while its path still leads to the same
// folder (the same file identity); any other answer is read afresh each time, so a folder that
// becomes a placeholder, or one put in place of another, is seen at once. The test and the
// handling that follows are separate steps in any case: this widens that window by those
// milliseconds only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::local_changes_handler {

class recentParentFolder {
 public:
  // How long a folder's answer serves the jobs after the one that read it.
  static constexpr std::chrono::milliseconds kServesFor{20};

  // As placeholder::PlaceholderAndEntryInfoFromPath.
  Result<placeholder::FolderFacts> Of(const std::string& folder);

 private:
  struct reading {
    std::string folder;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::chrono::steady_clock::time_point at;
    placeholder::FolderFacts facts;
  };
  std::optional<reading> last_;
};

}  // namespace zx::skyfold::local_changes_handler
