#pragma once

// Recursive directory-change notifications in the shape Windows gives them (ReadDirectoryChangesW
// on a folder with subtree watching on), made from inotify.
//
// A Watch covers a folder and everything below it. Each Read hands over the records gathered
// since the previous one, as one completed read does on Windows:
// - names are relative to the watched folder, with the separators of its path's style
//   (backslashes for a Windows path, slashes for a Linux path); the folder itself is never named;
// - a rename inside one folder is a RenamedOldName record directly followed by its
//   RenamedNewName record; a move between two folders of the tree is Removed then Added; a move
//   into or out of the tree is Added or Removed;
// - a folder whose entries change is Modified, after the record of the entry;
// - a new folder is watched at once, and entries already in it are reported Added (a folder
//   moved in is watched but, as on Windows, its entries are not reported);
// - symbolic links are entries like any other and are never followed;
// - when changes were lost (the kernel queue was full, or the test driver says so) a Read gives
//   one overflow and no records;
// - the watched folder removed or renamed ends the watch: that Read and every later one fail.
// Reading a file is never reported, as Windows does not update last-access times by default.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zx::platform::dirchanges {

// FILE_ACTION_* values.
enum class Action : std::uint32_t {
  Added = 1,
  Removed = 2,
  Modified = 3,
  RenamedOldName = 4,
  RenamedNewName = 5,
};
std::string_view ActionName(Action action);

// FILE_NOTIFY_CHANGE_* values: which changes a watch reports.
enum Filter : std::uint32_t {
  kChangeFileName = 0x1,   // files added, removed, renamed
  kChangeDirName = 0x2,    // folders added, removed, renamed
  kChangeAttributes = 0x4,
  kChangeSize = 0x8,
  kChangeLastWrite = 0x10,  // also a folder whose entries change
  kChangeSecurity = 0x100,
};
inline constexpr std::uint32_t kAllChanges =
    kChangeFileName | kChangeDirName | kChangeAttributes | kChangeSize | kChangeLastWrite | kChangeSecurity;

struct Record {
  Action action;
  std::string name;
};

struct Changes {
  std::vector<Record> records;
  bool overflow = false;  // changes were lost; records is empty
};

// The watched folder went away (removed or renamed).
inline constexpr ErrorKind kErrRootGone{"the watched folder was removed or renamed"};
inline constexpr ErrorKind kErrWatchClosed{"watch closed"};

class Watch {
 public:
  // Watches the folder (a symbolic link as the folder itself is followed) and its tree.
  static Result<std::unique_ptr<Watch>> Open(std::string_view folder, std::uint32_t filter = kAllChanges);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Blocks until there are records or an overflow, the watch ends (kErrRootGone), Close is called
  // (kErrWatchClosed) or ctx ends (its error). One reader at a time.
  Result<Changes> Read(const Context& ctx);
  // Ends a blocked Read and every later one; safe from any thread, more than once.
  void Close();

  const std::string& folder() const;

  struct Impl;

 private:
  explicit Watch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace testing {
// Makes every open watch of the folder (compared after resolving to its Linux path) lose its
// pending changes and report an overflow, as Windows does when its buffer fills. Returns how many
// watches were told.
int InjectOverflow(std::string_view folder);
}  // namespace testing

}  // namespace zx::platform::dirchanges
