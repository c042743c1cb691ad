// list-remote-nodes and ls-url as a program against the collection-server stand-in, whose
// snapshots list directory records with their entries under names encrypted with the
// collection's real keys, as the server lists them.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "drive/cli/list_node/test_snapshot_tree.hpp"
#include "proto/collections.pb.h"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

namespace pb = ::collection;
using namespace zx::testing;
using cli::list_node::testing::SnapshotTree;
using collection::ID;

// The cells of an aligned row (names here hold no blanks).
std::vector<std::string> cellsOf(const std::string& line) {
  // Extraction skips any run of blanks, so column padding disappears. An empty cell disappears
  // with it and moves later cells one index to the left, and a value with a blank inside, such as
  // a date with a time, becomes two cells.
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string cell; in >> cell;) out.push_back(cell);
  return out;
}

// The blank after the type makes this match aligned table rows only; a CSV line starting with
// "FILE," is not taken. The rows keep the order in which they were printed, which the depth checks
// rely on.
std::vector<std::vector<std::string>> rowsOf(const std::vector<std::string>& lines, const std::string& type) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& l : lines)
    if (l.starts_with(type + " ")) rows.push_back(cellsOf(l));
  return rows;
}

// A file that cannot be opened gives an empty vector, so callers check the size before they index.
// The final newline adds no line, but a blank line at the end comes back as an empty string.
std::vector<std::string> fileLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class RemoteNodes : public CommandWorld {
 protected:
  std::vector<std::string> listRemote(const std::vector<std::string>& rest) {
    return std::vector<std::string>{"list-remote-nodes", "-u", kUser} + rest + flags(0);
  }
  std::vector<std::string> lsURL(const std::vector<std::string>& rest) {
    return std::vector<std::string>{"ls-url", "-u", kUser} + rest + flags(0);
  }
  std::string webapp() const { return config->LocalWebAddress(); }
  // A protocol-1 collection of the user, named as given.
  std::shared_ptr<collection::CollectionV1> newCollection(const std::string& name) {
    // Failures are recorded with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that
    // returns a value. A failed creation gives null, which callers must check.
    auto init = collection::NewInitCollection(*ws()->GetUserKey(), name, 1, kUser);
    EXPECT_TRUE(init);
    auto made = ws()->CreateCollection(**init);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }
};

TEST_F(RemoteNodes, AWholeCollectionListsEveryEntryOnceWithItsPathShallowRowsFirst) {
  auto dc = defaultCollection();
  ASSERT_TRUE(dc);
  SnapshotTree tree(*dc);
  // 1 root, 10 folders and 11,989 files: three pages of at most 5000 entries.
  std::vector<ID> folders;
  for (int d = 0; d < 10; ++d) folders.push_back(tree.dir(tree.root(), fmt::format("folder{}", d)));
  std::map<std::string, std::string> want;  // file UUID -> path
  const std::string top = dc->RootDirInfo->Name;
  for (int f = 0; f < 11989; ++f) {
    const auto name = fmt::format("file{}.txt", f);
    // The remainder spreads the files over the ten folders: file 11988 goes into folder8. Keying
    // by UUID lets the rows be checked later without regard to their order.
    want[tree.file(folders[f % 10], name).UUID()] = fmt::format("{}\\folder{}\\{}", top, f % 10, name);
  }
  tree.put(server->Collections());

  const auto lines = outputOf(listRemote({"-f", "uuid"}), 0);
  std::size_t pagingLines = 0;
  for (const auto& l : lines) pagingLines += l.starts_with("Snapshot paging took about ");
  // With 12,000 entries, the pages hold 5000, 5000 and 2000, and each one prints its own timing
  // line.
  EXPECT_EQ(pagingLines, 3u) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "Getting resources for list node CLI call took about "));
  EXPECT_TRUE(hasLine(lines, "Num Dirs: 11, Num Files: 11989, Num Links: 0. CLI command took about "));

  const auto dirs = rowsOf(lines, "DIR");
  ASSERT_EQ(dirs.size(), 11u);
  // Cells 0 to 3 are type, depth, path and ID. Depth counts from 1 at the root, so the folders
  // have 2 and their files 3.
  EXPECT_EQ(dirs[0][1], "1");
  EXPECT_EQ(dirs[0][2], top);
  EXPECT_EQ(dirs[0][3], dc->RootDirInfo->ID.UUID());
  for (std::size_t i = 1; i < dirs.size(); ++i) EXPECT_EQ(dirs[i][1], "2");
  const auto files = rowsOf(lines, "FILE");
  ASSERT_EQ(files.size(), want.size());
  // As many rows as expected files, each with a known ID and no ID seen twice, means that every
  // file is listed exactly once. An unknown ID makes want.at throw, which also fails the test.
  std::set<std::string> seen;
  for (const auto& r : files) {
    ASSERT_EQ(r.size(), 7u);  // the maintainer cell of a protocol-1 file is empty
    EXPECT_EQ(r[1], "3");
    EXPECT_EQ(want.at(r[3]), r[2]);
    seen.insert(r[3]);
  }
  EXPECT_EQ(seen.size(), want.size());
}

// A tree the command line made itself: "upload -c -d" puts its folder into a new collection
// and a link to that collection into the default one, beside a folder uploaded there. Every
// path starts at the collection's root and the link is named.
TEST_F(RemoteNodes, ATreeTheUploadCommandMadeListsEveryPathFromTheRoot) {
  ASSERT_NE(startDaemon(), 0);  // the uploads ask it for "/ping"
  put("mine/top/a.txt", "alpha");
  put("team/shared/b.txt", "beta");
  outputOf(upload({"-s", dir / "mine/*"}), 0);
  outputOf(upload({"-c", "-s", dir / "team/*", "-d", "Team"}), 0);
  auto dc = defaultCollection();
  ASSERT_TRUE(dc);
  const std::string top = dc->RootDirInfo->Name;
  // Rows with the same path collapse into one map entry, so this compares the set of paths and
  // their types, not the number of rows.
  auto pathsOf = [](const std::vector<std::string>& lines) {
    std::map<std::string, std::string> paths;  // the path and type of every row
    for (const auto* type : {"DIR", "FILE", "LINK"})
      for (const auto& r : rowsOf(lines, type)) paths[r[2]] = type;
    return paths;
  };

  const auto lines = outputOf(listRemote({"-f", "uuid"}), 0);
  EXPECT_FALSE(hasLine(lines, "level=error")) << joined(lines);
  // Comparing whole maps also catches rows that should not be there, such as the contents of the
  // linked collection showing up in the default one.
  EXPECT_EQ(pathsOf(lines), (std::map<std::string, std::string>{{top, "DIR"},
                                                                 {top + "\\top", "DIR"},
                                                                 {top + "\\top\\a.txt", "FILE"},
                                                                 {top + "\\Team", "LINK"}}))
      << joined(lines);

  // The new collection behind the link, a protocol-2 one, lists its folder below its root too.
  const auto links = rowsOf(lines, "LINK");
  ASSERT_EQ(links.size(), 1u);
  // Cell 4 of a LINK row is the ID of the linked collection, after type, depth, path and the
  // link's own ID. It is passed straight back as the collection to list.
  const auto team = outputOf(listRemote({"-f", "uuid", "-c", links[0][4]}), 0);
  EXPECT_FALSE(hasLine(team, "level=error")) << joined(team);
  EXPECT_EQ(pathsOf(team), (std::map<std::string, std::string>{
                               {"Team", "DIR"}, {"Team\\shared", "DIR"}, {"Team\\shared\\b.txt", "FILE"}}))
      << joined(team);
}

TEST_F(RemoteNodes, TheFilterPicksSectionsAndLockInfoShowsTheOwner) {
  auto dc = defaultCollection();
  ASSERT_TRUE(dc);
  SnapshotTree tree(*dc);
  const ID docs = tree.dir(tree.root(), "Docs");
  const ID locked = tree.file(docs, "locked.txt", "bob@zembrix.test");
  tree.file(docs, "free.txt");
  tree.put(server->Collections());

  auto onlyFiles = outputOf(listRemote({"-t", "file", "--with-file-lock-info"}), 0);
  EXPECT_TRUE(rowsOf(onlyFiles, "DIR").empty()) << joined(onlyFiles);
  // The header line starts with "Node_Type" and a blank, so the row helper finds it like any other
  // row.
  const auto header = rowsOf(onlyFiles, "Node_Type");
  ASSERT_EQ(header.size(), 1u) << joined(onlyFiles);
  EXPECT_EQ(header[0].back(), "LockedAt");
  EXPECT_EQ(header[0][header[0].size() - 2], "LockedByUserID");
  EXPECT_TRUE(hasLine(onlyFiles, "Num Files: 2. CLI command took about ")) << joined(onlyFiles);
  const auto files = rowsOf(onlyFiles, "FILE");
  ASSERT_EQ(files.size(), 2u);
  for (const auto& r : files) {
    // Without "-f uuid" the ID column shows the String() form, not the UUID.
    if (r[3] == collection::ID(locked).String()) {
      // Seven cells as for an unlocked file, plus the owner, plus two for the lock time because
      // its blank splits it: 7 + 1 + 2 = 10.
      ASSERT_EQ(r.size(), 10u) << joined(onlyFiles);
      EXPECT_EQ(r[7], "bob@zembrix.test");
      EXPECT_EQ(r[8], "2026-12-16");  // the lock time as the server sent it, date and time
      EXPECT_EQ(r[9], "04:00:00");
    } else {
      EXPECT_EQ(r.size(), 7u) << "a file without lock information gets no lock cells";
    }
  }

  // A comma-separated pair prints both sections, with the root and Docs as the two folders, and
  // still ends with status 1. The error names the filter in upper case, and the closing summary
  // line is absent.
  auto both = outputOf(listRemote({"-t", "dir,file"}), 1);
  EXPECT_EQ(rowsOf(both, "DIR").size(), 2u) << joined(both);
  EXPECT_EQ(rowsOf(both, "FILE").size(), 2u);
  EXPECT_TRUE(hasLine(both, "Invalid node type: DIR,FILE"));
  EXPECT_FALSE(hasLine(both, "CLI command took about"));
}

TEST_F(RemoteNodes, LsURLOfALinkWritesThreeFilesNamedAfterTheLinkedCollection) {
  auto dc = defaultCollection();
  auto shared = newCollection("Shared");
  ASSERT_TRUE(dc && shared);
  // The link in the default collection that the URL names.
  const ID linkID = *collection::NewID();
  // The URL under test names this link, so the server needs a real link record in the default
  // collection. The snapshot tree below belongs to the collection the link points to.
  ASSERT_TRUE(ws()->CreateLink(dc->ID, shared->ID, *dc->Keys, dc->RootDirInfo->ID, dc->RootDirInfo->Version,
                               dc->RootDirInfo->Key, "Shared", linkID, *collection::NewVer()));
  SnapshotTree tree(*shared);
  const ID plans = tree.dir(tree.root(), "Plans");
  tree.file(plans, "a,b \"q\".txt");
  // The target is a fresh ID for which this test creates no collection, so the listing has to show
  // the link without opening what it points to.
  const ID inner = tree.link(plans, "Inner", *collection::NewID());
  tree.put(server->Collections());
  // The command expects the output folder to exist; a missing one is an error.
  fs::create_directories(dir / "out");

  const auto url = fmt::format("{}/drive/{}/{}/l", webapp(), dc->ID.UUID(), linkID.UUID());
  const auto lines = outputOf(lsURL({"-l", url, "-o", dir / "out"}), 0);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "out")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Shared_DIR_nodes.csv", "Shared_FILE_nodes.csv", "Shared_LINK_nodes.csv"}))
      << joined(lines);

  const auto links = fileLines(fs::path(dir / "out") / "Shared_LINK_nodes.csv");
  // Header, one row and an empty last line: the file ends with a blank line after its rows.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0], "Node_Type,Relative_Depth,Relative_Path,ID,LinkedCollID,ParentID,Version,URL");
  // Depth 3 comes from Shared at 1, Plans at 2 and Inner at 3.
  EXPECT_TRUE(links[1].starts_with("LINK,3,Shared\\Plans\\Inner,"));
  // The expected URL carries the default collection's ID, the one in the URL given to the command,
  // although Inner lies in Shared.
  EXPECT_TRUE(links[1].ends_with(fmt::format(",{}/drive/{}/{}/l", webapp(), dc->ID.UUID(), inner.UUID()))) << links[1];
  EXPECT_EQ(links[2], "");
  // A name with a comma and quotes is one quoted cell.
  const auto files = fileLines(fs::path(dir / "out") / "Shared_FILE_nodes.csv");
  ASSERT_GE(files.size(), 2u);
  // Each quote inside the cell is doubled and the whole cell is quoted, so a,b "q".txt ends as a,b
  // ""q"".txt within the outer quotes.
  EXPECT_TRUE(files[1].starts_with("FILE,3,\"Shared\\Plans\\a,b \"\"q\"\".txt\",")) << files[1];
}

TEST_F(RemoteNodes, ACollectionNamedToClimbOutStillWritesInsideTheOutputFolder) {
  fs::create_directories(dir / "out");
  // Both kinds of separator are tried, since either could be taken as a step to the parent folder.
  for (const std::string name : {"..\\x", "../x"}) {
    auto coll = newCollection(name);
    ASSERT_TRUE(coll);
    const auto url = fmt::format("{}/drive/{}/{}/d", webapp(), coll->ID.UUID(), coll->RootDirInfo->ID.UUID());
    outputOf(lsURL({"-l", url, "-o", dir / "out", "-t", "FILE"}), 0);
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "out")) names.insert(e.path().filename().string());
  // Either separator becomes an underscore, so both names give ".._x" and the two runs share one
  // file name. The FILE filter is why no DIR or LINK file appears beside it.
  EXPECT_EQ(names, (std::set<std::string>{".._x_FILE_nodes.csv"}));
  // These are the places one and two levels above the output folder where a climbing name could
  // have landed.
  EXPECT_FALSE(fs::exists(dir / "x_FILE_nodes.csv"));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "x_FILE_nodes.csv"));
}

TEST_F(RemoteNodes, LsURLRefusesAFileURLAndAMissingOutputFolder) {
  auto dc = defaultCollection();
  ASSERT_TRUE(dc);
  const auto fileURL = fmt::format("{}/drive/{}/{}/{}/f", webapp(), dc->ID.UUID(), dc->RootDirInfo->ID.UUID(),
                                   collection::NewID()->UUID());
  outputOf(lsURL({"-l", fileURL}), 1);
  const auto rootURL = webapp() + "/drive/root";
  auto lines = outputOf(lsURL({"-l", rootURL, "-o", dir / "missing"}), 1);
  EXPECT_TRUE(hasLine(lines, "Error creating file: ")) << joined(lines);
  // No paging line means that the output file is tried before the snapshot is fetched, so a wrong
  // folder fails without the cost of a listing.
  EXPECT_FALSE(hasLine(lines, "Snapshot paging took about"));
}

}  // namespace
}  // namespace zx
