/*
 * Lists what the server holds for one collection or directory: pages of a snapshot are fetched,
 * node names are decrypted into maps from id to path, and the DIR, FILE and LINK sections are
 * printed, followed by a line of counts and elapsed time. printSnapshot resolves the ids and
 * passes on to printListing, which sets up a listing over the snapshot, the path maps and the
 * writers. The counts have to be in place before headers or rows are printed, because a zero count
 * suppresses its section. Rows point into the snapshot and the path maps, so both must stay alive
 * until the sections are written.
 */
#include "drive/cli/cmd/remote_listing.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "drive/cli/cmd/output.hpp"
#include "drive/cli/cmd/snapshot_paging.hpp"
#include "drive/cli/list_node/list_node.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {

namespace {

namespace pb = ::collection;
using collection::ID;

// Puts a stdoutWriter behind the nodeWriter interface, so that the listing code is the same for
// the terminal and for files.
class listingStdoutWriter final : public nodeWriter {
 public:
  void Write(std::string_view text) override { out_.Write(text); }
  void Close() override { out_.Close(); }

 private:
  stdoutWriter out_{2, 2, 2, ' '};
};

// Goes through a string stream because printWithDelim writes to a stream, while the headers are
// put together as strings from several pieces. No line end is added; the caller appends it after
// the last piece.
template <class... Values>
std::string cells(bool csv, const Values&... values) {
  std::ostringstream line;
  printWithDelim(line, csv, values...);
  return line.str();
}

// Rows of one section with their paths, shallowest first. A node without a path is listed
// with an empty one after an error record.
template <class Record, class Map, class NodeOf, class Missing>
std::vector<withPath<Record>> rowsOf(const Map& nodes, const cli::list_node::NodeTextMap* paths, const NodeOf& nodeOf,
                                     const Missing& missing) {
  std::vector<withPath<Record>> rows;
  // The node count is an upper bound, since nodes without a record are left out below.
  rows.reserve(nodes.size());
  for (const auto& [id, value] : nodes) {
    const Record* node = nodeOf(value);
    // A null record, such as a file that has no versions, gives no row and no error record.
    if (!node) continue;
    std::string_view path;
    // With no path map at all, a default iterator stands here. It must not be compared with
    // anything, which is why the next test checks `paths` first; each node is then reported as
    // missing.
    const auto found = paths ? paths->find(id.UUID()) : cli::list_node::NodeTextMap::const_iterator{};
    if (paths && found != paths->end()) {
      path = found->second;
    } else {
      missing(id);
    }
    // Depth is the number of backslashes plus one: "a\b\c" has two and gets depth 3, "a" gets 1.
    // An empty path also gets 1, so nodes without a path land ahead of the named rows of the top
    // level.
    const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) + 1;
    rows.push_back({node, path, depth});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // Depth decides first and the path only breaks ties, so "b" (depth 1) comes before "a\c"
    // (depth 2). Rows equal in both, such as several with an empty path, come in no fixed order.
    return a.relativeDepth != b.relativeDepth ? a.relativeDepth < b.relativeDepth : a.relativePath < b.relativePath;
  });
  return rows;
}

// A substring test on the filter text: "FILE, DIR, LINK" selects all three types, "DIR" only the
// directories.
bool selected(const printerOption& opt, std::string_view type) {
  return opt.filterType.find(type) != std::string::npos;
}

// The state one listing run shares between its printing steps. All members but the counts are
// references, so an instance must not outlive the objects it was built from, which are arguments
// and locals of printListing.
struct listing {
  csclient::CSClientI& ws;
  const collection::IndexedSnapshot& snap;
  const cli::list_node::IDtoRelativePath& paths;
  const printerOption& opt;
  infoWriters& writers;
  const std::string& webAddress;
  // Taken from the sizes of the path maps, not from the node maps of the snapshot. printListing
  // fills them in before anything is printed.
  std::size_t dirs = 0, files = 0, links = 0;

  // Headers and rows are both guarded by this test plus a check of the writer, so a section
  // appears with both or not at all. With filter "DIR" and no directories, nothing is printed for
  // the type.
  bool takesPart(std::string_view type, std::size_t count) const { return selected(opt, type) && count != 0; }

  // Writes the headers of all sections before the first row of any. The column order here has to
  // match the order of the values in the three row printers below.
  void printResultHeader() {
    const bool csv = opt.outputCSV;
    if (takesPart("DIR", dirs) && writers.dirsInfoWriter)
      writers.dirsInfoWriter->Write(
          cells(csv, "Node_Type", "Relative_Depth", "Relative_Path", "ID", "ParentID", "MaintainerID", "Version") + "\n");
    if (takesPart("FILE", files) && writers.filesInfoWriter) {
      // Version stands before MaintainerID here, the reverse of the DIR header; the file rows keep
      // the same order.
      auto header = cells(csv, "Node_Type", "Relative_Depth", "Relative_Path", "ID", "ParentID", "Version",
                          "MaintainerID", "LastLocalFSUpdate");
      // The empty first value makes the added text begin with a delimiter, which separates it from
      // the columns already in the header. The rows add their optional cells in the same way.
      if (opt.withFileLockInfo) header += cells(csv, "", "LockedByUserID", "LockedAt");
      writers.filesInfoWriter->Write(header + "\n");
    }
    if (takesPart("LINK", links) && writers.linksInfoWriter) {
      auto header = cells(csv, "Node_Type", "Relative_Depth", "Relative_Path", "ID", "LinkedCollID", "ParentID", "Version");
      if (opt.withLinkURL) header += cells(csv, "", "URL");
      writers.linksInfoWriter->Write(header + "\n");
    }
  }

  // The rows are collected in one stream and handed to the writer in a single call, as in the
  // other two row printers. The error record for a missing path carries the id in both forms,
  // since the path lookup goes by UUID.
  void printDirsInfoSortedByPath(nodeWriter& w) {
    const auto rows = rowsOf<pb::FSMessage_Dir>(
        snap.Dirs, &paths.DirIDtoRelativePath, [](const auto& d) { return d.get(); }, [&](const ID& id) {
          logging::UserField(ws.GetUserID())
              .WithField("dirID", id.String())
              .WithField("dirUUID", id.UUID())
              .Error("dir not found in idToDirName");
        });
    const auto& f = opt.format;
    std::ostringstream out;
    for (const auto& r : rows)
      printWithDelimln(out, opt.outputCSV, "DIR", r.relativeDepth, r.relativePath,
                       idStr(f, collection::ToID(r.node->id())), idStr(f, collection::ToID(r.node->parent_id())),
                       idStr(f, collection::ToID(r.node->maintainer_id())), versionTextOfBytes(r.node->version()));
    w.Write(out.str());
  }

  void printFilesInfoSortedByPath(nodeWriter& w) {
    // The map of file paths is optional; a null pointer passed on here makes each row's path empty
    // instead of failing.
    const auto rows = filesWithPath(snap, paths.FileIDtoRelativePath ? &*paths.FileIDtoRelativePath : nullptr);
    const auto& f = opt.format;
    std::ostringstream out;
    for (const auto& r : rows) {
      const auto& file = *r.node;
      // A date that does not parse costs this row its date cell, never the rows after it.
      std::string modified;
      if (auto date = collection::GetLastModificationDate(file.last_local_fs_update(), file.last_update())) {
        modified = std::move(*date);
      } else {
        // `modified` stays empty and is still printed, so the cells after the failed date keep
        // their columns.
        logging::UserField(ws.GetUserID()).WithError(date.error()).Error("failed to get last local fs update");
      }
      printWithDelim(out, opt.outputCSV, "FILE", r.relativeDepth, r.relativePath, idStr(f, collection::ToID(file.id())),
                     idStr(f, collection::ToID(file.parent_id())), versionTextOfBytes(file.version()),
                     idStr(f, collection::ToID(file.maintainer_id())), modified);
      // The lock cells are added only for a file that carries lock info; the row of another file
      // ends with its date.
      if (opt.withFileLockInfo && file.has_lock_info())
        printWithDelim(out, opt.outputCSV, "", file.lock_info().locked_by_user_id(), file.lock_info().locked_at());
      out << '\n';
    }
    w.Write(out.str());
  }

  void printLinksInfoSortedByPath(nodeWriter& w) {
    const auto rows = rowsOf<pb::FSMessage_Link>(
        snap.Links, paths.LinkIDtoRelativePath ? &*paths.LinkIDtoRelativePath : nullptr,
        [](const auto& l) { return l.get(); }, [&](const ID& id) {
          logging::UserField(ws.GetUserID()).WithField("linkID", id.String()).Error("link not found in idToLinkPath");
        });
    // The default collection is fetched only when URLs are wanted, and once for the section rather
    // than once per link. Fatal ends the process, so the dereference after it is reached only with
    // a collection.
    std::string defaultCollUUID;
    if (opt.withLinkURL) {
      auto dc = ws.FetchDefaultCollection();
      if (!dc) logging::UserField(ws.GetUserID()).WithError(dc.error()).Fatal(dc.error().message());
      defaultCollUUID = (*dc)->GetID().UUID();
    }
    const auto& f = opt.format;
    std::ostringstream out;
    for (const auto& r : rows) {
      const auto& link = *r.node;
      printWithDelim(out, opt.outputCSV, "LINK", r.relativeDepth, r.relativePath, idStr(f, collection::ToID(link.id())),
                     idStr(f, collection::ToID(link.linked_collection_id())),
                     idStr(f, collection::ToID(link.parent_id())), versionTextOfBytes(link.version()));
      if (opt.withLinkURL)
        printWithDelim(out, opt.outputCSV, "",
                       fmt::format("{}/drive/{}/{}/l", webAddress, defaultCollUUID, collection::ToID(link.id()).UUID()));
      out << '\n';
    }
    w.Write(out.str());
  }

  // Sections come in the order directories, files, links, each followed by a blank line through
  // its own writer.
  void printNodesInfo() {
    if (takesPart("DIR", dirs) && writers.dirsInfoWriter) {
      printDirsInfoSortedByPath(*writers.dirsInfoWriter);
      writers.dirsInfoWriter->Write("\n");
    }
    if (takesPart("FILE", files) && writers.filesInfoWriter) {
      printFilesInfoSortedByPath(*writers.filesInfoWriter);
      writers.filesInfoWriter->Write("\n");
    }
    if (takesPart("LINK", links) && writers.linksInfoWriter) {
      printLinksInfoSortedByPath(*writers.linksInfoWriter);
      writers.linksInfoWriter->Write("\n");
    }
  }
};

// Returns only for text that parses: Fatal ends the process otherwise, so the dereference has a
// value.
collection::ID idOrFatal(const std::string& uuid) {
  auto id = collection::UUIDToID(uuid);
  if (!id) logging::Entry().WithError(id.error()).Fatal(id.error().message());
  return *id;
}

std::string printListing(csclient::CSClientI& ws, const collection::CollectionI& coll,
                         const std::optional<ID>& dirID, const printerOption& opt, infoWriters& writers,
                         const std::string& webAddress, commandClock::time_point commandStart) {
  // Flushed so that the user sees the line before the wait for the server begins.
  std::cout << fmt::format(
                   "Getting resources for list node CLI call took about {:.3f}s.Sending requests and waiting for "
                   "response...\n",
                   secondsSince(commandStart))
            << std::flush;
  const auto report = [](const std::string& line) { std::cout << line << std::flush; };
  // A set dirID limits the fetch to that directory; without one the whole collection is fetched.
  // The decryption below has to make the same choice, as it works on the snapshot obtained here.
  auto snap = dirID ? fetchSnapshotPages(ws, coll, dirID, report) : fetchCollectionSnapshotPages(ws, coll, report);
  const auto info = dirID ? cli::list_node::DecryptNamesSnapDir(ws, snap, coll, *dirID, opt.filterType)
                          : cli::list_node::DecryptSnapColl(ws, coll, snap, opt.filterType);
  // A reference into `info`, whose maps also back the path views in the rows, so `info` has to
  // live until the listing is printed.
  const auto& paths = info.IDtoRelativePath;
  listing l{ws, snap, paths, opt, writers, webAddress};
  l.dirs = paths.DirIDtoRelativePath.size();
  // A path map that is absent counts as zero, which drops the section together with its header.
  l.files = paths.FileIDtoRelativePath ? paths.FileIDtoRelativePath->size() : 0;
  l.links = paths.LinkIDtoRelativePath ? paths.LinkIDtoRelativePath->size() : 0;
  l.printResultHeader();
  l.printNodesInfo();
  // Read after the rows are written, so the reported time covers fetching, decrypting and
  // printing, counted from the start of the command.
  const double took = secondsSince(commandStart);
  if (opt.filterType == "DIR") {
    std::cout << fmt::format("Num Dirs: {}. CLI command took about {:.3f} s\n", l.dirs, took);
  } else if (opt.filterType == "FILE") {
    std::cout << fmt::format("Num Files: {}. CLI command took about {:.3f} s\n", l.files, took);
  } else if (opt.filterType == "LINK") {
    std::cout << fmt::format("Num Links: {}. CLI command took about {:.3f} s\n", l.links, took);
  } else if (opt.filterType == "FILE, DIR, LINK") {
    std::cout << fmt::format("Num Dirs: {}, Num Files: {}, Num Links: {}. CLI command took about {:.3f} s\n", l.dirs,
                             l.files, l.links, took);
  } else {
    logging::Entry().Fatal(fmt::format("Invalid node type: {}\n", opt.filterType));
  }
  std::cout << std::flush;
  return info.TopName;
}

}  // namespace

// Shared by the file section above and callers outside this unit. A file with no versions yields a
// null record and so gets no row. The user for the error record comes from the snapshot, because
// no client is passed in.
std::vector<withPath<collection::FileRecord>> filesWithPath(const collection::IndexedSnapshot& snap,
                                                            const cli::list_node::NodeTextMap* paths) {
  return rowsOf<collection::FileRecord>(
      snap.Files, paths,
      [](const collection::FileIndex& index) { return index.Versions.empty() ? nullptr : index.Versions.front().get(); },
      [&](const ID& id) {
        logging::UserField(snap.UserID()).WithField("fileID", id.String()).Error("file not found in idToFileNames");
      });
}

std::unique_ptr<nodeWriter> newListingStdoutWriter() { return std::make_unique<listingStdoutWriter>(); }

void infoWriters::Close() {
  // Raw pointers suffice for the loop, as the members keep ownership. Null entries stand for types
  // without a writer and are skipped.
  for (auto* w : {filesInfoWriter.get(), dirsInfoWriter.get(), linksInfoWriter.get()})
    if (w) w->Close();
}

std::string printSnapshot(csclient::CSClientI& ws, const std::string& collUUID, const std::string& dirUUID,
                          const printerOption& opt, infoWriters& writers, const std::string& webAddress,
                          commandClock::time_point commandStart) {
  // Holds the collection for the whole call, since printListing gets only a reference to it.
  std::shared_ptr<const collection::CollectionI> coll;
  if (!collUUID.empty()) {
    auto fetched = ws.FetchCollection(idOrFatal(collUUID));
    if (!fetched) logging::UserField(ws.GetUserID()).WithError(fetched.error()).Fatal(fetched.error().message());
    coll = std::move(*fetched);
  } else {
    auto fetched = ws.FetchDefaultCollection();
    if (!fetched) logging::UserField(ws.GetUserID()).WithError(fetched.error()).Fatal(fetched.error().message());
    coll = std::move(*fetched);
  }
  std::optional<ID> dirID;
  if (!dirUUID.empty()) {
    const ID dir = idOrFatal(dirUUID);
    // The root directory's UUID is treated like no directory at all, so asking for the root takes
    // the path for the whole collection.
    if (dir != coll->RootNodeID()) dirID = dir;
  }
  return printListing(ws, *coll, dirID, opt, writers, webAddress, commandStart);
}

}  // namespace zx::cmd
