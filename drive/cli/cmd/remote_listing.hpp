#pragma once

// What the server holds for a collection or one directory subtree, as the remote listings print
// it: the DIR, FILE and LINK sections with decrypted relative paths, shallow rows first, and the
// counts. list-remote-nodes writes the sections aligned on standard output, ls-url into CSV files.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive/cli/cmd/output.hpp"
#include "drive/cli/list_node/list_node.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace zx::csclient {
class CSClientI;
}

namespace zx::cmd {

class nodeWriter {
 public:
  virtual ~nodeWriter() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Close() = 0;
};

// Standard output aligned as the remote listing wants it (cells at least 2 wide, padding 2).
std::unique_ptr<nodeWriter> newListingStdoutWriter();

// A writer is null for a node type that takes no part.
struct infoWriters {
  std::unique_ptr<nodeWriter> filesInfoWriter;
  std::unique_ptr<nodeWriter> dirsInfoWriter;
  std::unique_ptr<nodeWriter> linksInfoWriter;
  // Files, then dirs, then links.
  void Close();
};

using commandClock = std::chrono::steady_clock;

// A node of the snapshot with its relative path (a view into the listing's path map) and the
// path's number of parts.
template <class Record>
struct withPath {
  const Record* node;
  std::string_view relativePath;
  std::size_t relativeDepth;
};

// Every file of the snapshot (its first version) with its path, shallowest first; a file
// without a path gets an empty one after the error record "file not found in idToFileNames".
// The rows point into `paths`, which must outlive them.
std::vector<withPath<collection::FileRecord>> filesWithPath(const collection::IndexedSnapshot& snap,
                                                            const cli::list_node::NodeTextMap* paths);

// The listing of the collection (the user's default one when collUUID is empty) or of the
// directory; gives the listing's top name. `webAddress` starts the URLs of link rows. Every
// failure ends the process.
std::string printSnapshot(csclient::CSClientI& ws, const std::string& collUUID, const std::string& dirUUID,
                          const printerOption& opt, infoWriters& writers, const std::string& webAddress,
                          commandClock::time_point commandStart);

}  // namespace zx::cmd
