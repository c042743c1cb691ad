#pragma once

// The steps behind the two listing entry points: name decryption, the protocol-2 root, the top
// directory's name and the path building. Private to the package.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/cli/list_node/list_node.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::cli::list_node {

// An entry is left out when the filter does not name its kind; directories never are.
bool isFilteredOut(int type, std::string_view filter);

Result<IDToName> decryptDescendNamesV1(std::string_view userID, const collection::CollectionV1& coll,
                                       const collection::IndexedSnapshot& snap, std::string_view filter);
Result<IDToName> decryptDescendNamesV2(std::string_view userID, const collection::CollectionV2& coll,
                                       const collection::IndexedSnapshot& snap, std::string_view filter);

// Names the protocol-2 snapshot's top; true when the pseudo root was put above the visible
// ACL roots.
bool processRootInfo(const collection::CollectionV2& coll, collection::IndexedSnapshot& snap, IDToName& names);

std::string decryptTopDirNameV1(csclient::CSClientI& ws, const collection::CollectionV1& coll,
                                const collection::ID& dirID);
std::string decryptTopDirNameV2(csclient::CSClientI& ws, const collection::CollectionV2& coll,
                                const collection::ID& dirID);

IDtoRelativePath buildIDToRelativePaths(const collection::IndexedSnapshot& snap, const IDToName& names,
                                        std::string_view filter);

// Runs job(i) for i in [0, count) on the machine's hardware threads and waits for all. A job
// may report a fatal failure instead of ending the process from a worker thread: the first one
// stops the other workers and is written, as a fatal record, on the caller's thread.
class Phase {
 public:
  void Run(std::size_t count, const std::function<void(std::size_t)>& job);
  void Fatal(logging::Entry log, std::string message);

 private:
  std::mutex mu_;
  std::optional<std::pair<logging::Entry, std::string>> fatal_;
};

}  // namespace zx::cli::list_node
