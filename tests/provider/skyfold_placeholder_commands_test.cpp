// skyfold's placeholder and dev commands as programs, against a provider in dev mode over the
// daemon and the stand-ins, and then with the provider stopped.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/provider/skyfold_world.hpp"

namespace zx::skyfold {
namespace skyfold_placeholder_commands_test {

using namespace zx::skyfold::skyfold_world;

// Runs the placeholder and dev commands as child processes on one demo user's tree and checks exit
// status, standard output and standard error for each. RunSplit turns a command line into an
// Outcome; the helpers cut its text into CSV rows or a key/value map, which the test compares with
// the state read directly from the files. The single test is one long sequence in which blocks
// share the files, the port and the running provider, so a block can depend on what earlier ones
// left behind.
struct Outcome {
  // Stays -1 when the child could not be started, which matches neither the 0 nor the 1 that the
  // test expects.
  int status = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Printed rows, told from the log records beside them by their first cell.
std::vector<std::string> rowsOf(const std::string& out) {
  // The header counts as a row, so rows[0] is the header and an expected size is one more than the
  // number of items listed. Only the sync root prints its full path; items below it begin with
  // "Root".
  std::vector<std::string> rows;
  for (const auto& line : linesOf(out))
    if (line.starts_with("path,") || line.starts_with("Root") || line.starts_with("C:\\")) rows.push_back(line);
  return rows;
}

// Counts commas plus one, so 11 commas make 12 cells. Quoting is not understood: a comma inside a
// path would add a cell.
std::size_t cellsOf(const std::string& row) { return std::count(row.begin(), row.end(), ',') + 1; }

// The 20 keys here are the 20 that the size checks on InfoValues expect, so the list and those
// numbers change together. A printed key that is not listed is ignored.
const char* const kInfoKeys[] = {"Path",           "EntryUUID",          "ParentUUID",
                                 "MaintainerUUID", "CollUUID",           "Type",
                                 "Version",        "LinkedCollUUID",     "RootDirUUID",
                                 "LastModifiedLocalTime", "HasBeenCreatedOnServer", "OnDiskDataSize",
                                 "ValidatedDataSize",     "ModifiedDataSize",       "PropertiesSize",
                                 "PinState",       "InSyncState",        "FileID",
                                 "SyncRootFileID", "FileIdentityLength"};

class SkyfoldPlaceholderCommands : public SkyfoldWorld {
 protected:
  // Standard error apart from standard output.
  Outcome RunSplit(std::vector<std::string> args) {
    args.insert(args.begin(), ZX_SKYFOLD_BIN);
    // The counter gives each run its own file, so O_TRUNC does not empty the output of an earlier
    // run.
    const std::string errPath = dir / fmt::format("stderr-{}", runs++);
    const int errFd = ::open(errPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ChildOptions options = SkyfoldOptions(onPort);
    // Merged streams would break the restore check, which needs its lines absent from standard
    // output. Sending errors to a file also means that the child cannot block on a full error pipe
    // while only standard output is being read.
    options.mergeStderr = false;
    options.stderrFd = errFd;
    auto child = ChildProcess::Start(args, options);
    Outcome run;
    if (!child) {
      ::close(errFd);
      run.err = child.error().message();
      return run;
    }
    while (auto line = (*child)->NextLine(150s)) run.out += *line + "\n";
    // Output is drained before waiting, because a child blocked on a full pipe would not exit. The
    // error file is read after that, once the child has finished writing it.
    run.status = (*child)->Wait();
    ::close(errFd);
    run.err = readFile(errPath);
    return run;
  }
  // The key/value list's values; every value must start in column 26.
  std::map<std::string, std::string> InfoValues(const std::string& out) {
    std::map<std::string, std::string> values;
    for (const auto& line : linesOf(out))
      for (const char* key : kInfoKeys)
        if (line.starts_with(std::string(key) + " ")) {
          // Index 25 from zero is column 26. "Path" has 4 letters, so 21 spaces must follow. A key
          // followed by nothing but spaces gives npos and fails here.
          EXPECT_EQ(line.find_first_not_of(' ', std::strlen(key)), 25u) << line;
          // The length test keeps substr from throwing on a short line, so the failure is recorded
          // and the run goes on. A repeated key overwrites its value, so the map's size counts
          // distinct keys.
          values[key] = line.size() > 25 ? line.substr(25) : "";
        }
    return values;
  }
  std::string Root() const { return SyncRoot(kDemoUser); }

  // Environment for each command, empty until the provider's port is known. It is kept after the
  // provider stops, so later commands still aim at the closed port.
  std::vector<std::string> onPort;
  int runs = 0;
};

// Order matters: report.txt is dehydrated, then corrupted, then recorded through the provider
// before the stop, and must stay untouched until the direct read is compared. The direct revert
// comes last because the file is no placeholder after it.
TEST_F(SkyfoldPlaceholderCommands, ListRepairAndActThroughTheProviderThenWithoutIt) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  ServerFile(kDemoUser, "report.txt", "the report's content");
  ServerFile(kDemoUser, "notes.txt", "notes to restore");
  // The 12-cell row and the walks below rely on running without the local handler, since plain.txt
  // must not become a placeholder.
  const std::uint16_t port = StartServingSkyfold({"--stdout", "--no-local-handler"});
  ASSERT_NE(port, 0);
  onPort = {fmt::format("SKYFOLD_PORT={}", port)};
  // Plain items made inside stay plain.
  ASSERT_TRUE(PlaceholderIn(kDemoUser, "report.txt"));
  ASSERT_TRUE(PlaceholderIn(kDemoUser, "notes.txt"));
  const std::string report = Root() + "\\report.txt";
  const std::string plain = Root() + "\\one\\two\\plain.txt";
  ASSERT_TRUE(platform::fs::MkdirAll(Root() + "\\one\\two"));
  ASSERT_TRUE(platform::fs::WriteFile(plain, "plain"));
  // A real child of the root whose relative path starts with "..", used below to tell a name
  // prefix from a step to the parent.
  ASSERT_TRUE(platform::fs::MkdirAll(Root() + "\\..notes"));
  const std::vector<std::string> user = {"-u", kDemoUser, "-m", "dev"};
  // Takes the arguments by value and appends user and mode after them. The direct flag flips
  // further down skip it and pass neither.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), user.begin(), user.end());
    return args;
  };

  {  // the sync root's key/value list
    // Without -p the command describes the sync root itself, as the Path and Type checks confirm.
    Outcome run = RunSplit(with({"placeholder", "info"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto values = InfoValues(run.out);
    EXPECT_EQ(values.size(), 20u) << run.out;
    EXPECT_EQ(values["Path"], Root());
    EXPECT_EQ(values["Type"], "DIR");
  }
  {  // a subtree: the root in full, "Root\..." below, a plain file's 12 values
    Outcome run = RunSplit(with({"placeholder", "info", "-r", "-a", "-p", Root()}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto rows = rowsOf(run.out);
    // A floor that also protects the indexing below. The header, the root, report.txt, notes.txt,
    // ..notes, one, one\two and plain.txt would make eight.
    ASSERT_GE(rows.size(), 6u) << run.out;
    EXPECT_TRUE(rows[0].starts_with("path,entryUUID,parentUUID,")) << rows[0];
    EXPECT_EQ(cellsOf(rows[0]), 20u);
    EXPECT_TRUE(rows[1].starts_with(Root() + ",")) << rows[1];
    EXPECT_EQ(cellsOf(rows[1]), 20u) << rows[1];
    // Both start false, so a row that is never printed fails after the loop, although no check
    // inside the loop ran for it.
    bool sawPlain = false, sawReport = false;
    for (std::size_t i = 2; i < rows.size(); ++i) {
      EXPECT_TRUE(rows[i].starts_with("Root\\")) << rows[i];
      // The comma ends the path cell, so a longer name with the same beginning does not match.
      if (rows[i].starts_with("Root\\one\\two\\plain.txt,")) {
        sawPlain = true;
        EXPECT_EQ(cellsOf(rows[i]), 12u) << rows[i];
        EXPECT_TRUE(rows[i].ends_with(",false")) << rows[i];
      }
      if (rows[i].starts_with("Root\\report.txt,")) sawReport = cellsOf(rows[i]) == 20;
    }
    EXPECT_TRUE(sawPlain && sawReport) << run.out;
  }
  {  // ancestors of a file two folders deep: four rows, the root's last
    Outcome run = RunSplit(with({"placeholder", "info", "-a", "-p", plain}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto rows = rowsOf(run.out);
    // The header plus plain.txt, two, one and the root: the climb stops at the root and does not
    // list its parent.
    ASSERT_EQ(rows.size(), 5u) << run.out;
    EXPECT_TRUE(rows[1].starts_with("Root\\one\\two\\plain.txt,"));
    EXPECT_TRUE(rows[2].starts_with("Root\\one\\two,"));
    EXPECT_TRUE(rows[3].starts_with("Root\\one,"));
    EXPECT_TRUE(rows[4].starts_with(Root() + ",")) << rows[4];
    // In other letter case the root is never met: the climb ends at the top of the volume.
    Outcome otherCase = RunSplit(with({"placeholder", "info", "-a", "-p", "c:\\SYNC\\zembrix-DEMO@zembrix.test\\one"}));
    ASSERT_EQ(otherCase.status, 0) << otherCase.out << otherCase.err;
    // The space after the backslash limits the match to the top of the volume; "dirPath=c:\SYNC"
    // would not count.
    EXPECT_EQ(countOf(otherCase.out, "dirPath=c:\\ "), 1u) << otherCase.out;
  }
  {  // outside the root: refused before any row; a name beginning with two dots is inside
    Outcome outside = RunSplit(with({"placeholder", "info", "-a", "-p", "C:\\sync\\elsewhere.txt"}));
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.out.find("request path is not a subdirectory of sync root"), std::string::npos)
        << outside.out;
    EXPECT_EQ(outside.out.find("path,entryUUID"), std::string::npos);
    Outcome dots = RunSplit(with({"placeholder", "info", "-a", "-p", Root() + "\\..notes"}));
    // Only a whole ".." element leaves the root, so a check on the first two characters would
    // wrongly refuse this folder.
    EXPECT_EQ(dots.status, 0) << dots.out;
    EXPECT_NE(dots.out.find("path,entryUUID"), std::string::npos) << dots.out;
  }
  {  // dev walk: header, then every path of the tree in lexical order
    Outcome run = RunSplit(with({"dev", "walk", "-p", Root() + "\\one"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto rows = rowsOf(run.out);
    // The header, one, one\two and plain.txt: a folder comes before its contents.
    ASSERT_EQ(rows.size(), 4u) << run.out;
    EXPECT_TRUE(rows[1].starts_with("Root\\one,"));
    EXPECT_TRUE(rows[3].starts_with("Root\\one\\two\\plain.txt,"));
  }
  {  // dehydrate: the file keeps no data
    Outcome run = RunSplit(with({"dev", "dehydrate", "-p", report}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Polled, so data released after the command has returned still passes. A failed read of the
    // info counts as not yet.
    EXPECT_TRUE(zx::testing::WaitFor(
        [&] {
          auto info = placeholder::StandardInfoFromPath(report);
          return info && info->OnDiskDataSize == 0;
        },
        30s));
  }
  {  // restore: its lines on standard error only
    Outcome run = RunSplit(with({"placeholder", "restore", "-p", Root() + "\\notes.txt"}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto lines = linesOf(run.err);
    // Exactly three lines, so a log record on standard error would fail here, before the lines are
    // indexed.
    ASSERT_EQ(lines.size(), 3u) << run.err;
    EXPECT_EQ(lines[0], "Restore completed.");
    EXPECT_EQ(lines[1], "- Cloud locked: false");
    EXPECT_TRUE(lines[2].starts_with("- Backup created at: ") || lines[2] == "- No dir/file backup created")
        << lines[2];
    EXPECT_EQ(run.out.find("Restore completed."), std::string::npos);
  }
  {  // both corrupt modes reach the route
    auto before = placeholder::EntryInfoFromPath(report);
    ASSERT_TRUE(before);
    Outcome run = RunSplit(with({"dev", "corrupt-placeholder", "-e", "-c", "-p", report}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The line comes from the provider's log, which shows that the request reached it and was not
    // carried out by the command alone.
    EXPECT_TRUE(skyfold->WaitForLine("[HTTP_CORRUPT_PLACEHOLDER] setting hasBeenCreatedOnServer", 30s));
    auto after = placeholder::EntryInfoFromPath(report);
    ASSERT_TRUE(after);
    EXPECT_NE(after->Info.EntryUUID, before->Info.EntryUUID);
    EXPECT_NE(after->Info.HasBeenCreatedOnServer, before->Info.HasBeenCreatedOnServer);
    // With neither -e nor -c the refusal is expected on standard error, unlike the one for a path
    // outside the root.
    Outcome neither = RunSplit(with({"dev", "corrupt-placeholder", "-p", report}));
    EXPECT_EQ(neither.status, 1);
    EXPECT_NE(neither.err.find("at least one of --entry-uuid or --has-been-created-on-server must be provided"),
              std::string::npos)
        << neither.err;
  }

  Outcome through = RunSplit(with({"placeholder", "info", "-p", report}));
  ASSERT_EQ(through.status, 0) << through.out << through.err;
  const auto viaProvider = InfoValues(through.out);
  // Without this check, two empty maps would compare equal in the direct read below.
  EXPECT_EQ(viaProvider.size(), 20u) << through.out;
  ASSERT_EQ(skyfold->Stop(), 0);

  {  // read straight from the file: the same values
    Outcome run = RunSplit(with({"placeholder", "info", "--no-http", "-p", report}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(InfoValues(run.out), viaProvider);
  }
  {  // the direct flag flip, twice, gives the flag back
    const std::string flag = placeholder::EntryInfoFromPath(report)->Info.HasBeenCreatedOnServer;
    Outcome once = RunSplit({"dev", "corrupt-placeholder", "--no-http", "-c", "-p", report});
    ASSERT_EQ(once.status, 0) << once.out << once.err;
    // The check between the two flips is needed: a command that did nothing would also end with
    // the starting value.
    EXPECT_NE(placeholder::EntryInfoFromPath(report)->Info.HasBeenCreatedOnServer, flag);
    Outcome twice = RunSplit({"dev", "corrupt-placeholder", "--no-http", "-c", "-p", report});
    ASSERT_EQ(twice.status, 0) << twice.out << twice.err;
    EXPECT_EQ(placeholder::EntryInfoFromPath(report)->Info.HasBeenCreatedOnServer, flag);
  }
  // Every command that needs the provider fails on the connection.
  for (const auto& args : std::vector<std::vector<std::string>>{{"placeholder", "info", "-p", report},
                                                                {"dev", "dehydrate", "-p", report},
                                                                {"placeholder", "restore", "-p", report},
                                                                {"placeholder", "revert", "-p", report},
                                                                {"dev", "corrupt-placeholder", "-c", "-p", report},
                                                                {"dev", "walk", "-p", Root() + "\\one"}}) {
    Outcome run = RunSplit(with(args));
    EXPECT_EQ(run.status, 1) << args[1] << run.out;
    // Both streams are searched together, so the test does not fix which one carries the message.
    EXPECT_NE((run.out + run.err).find("Couldn't connect to server"), std::string::npos) << args[1] << run.out << run.err;
  }
  {  // except a tree's revert: one warning per path, and success
    Outcome run = RunSplit(with({"placeholder", "revert", "-R", "-p", Root() + "\\one"}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // One warning each for one, one\two and plain.txt. A missing folder gives a single walk error
    // instead, also with status 0.
    EXPECT_EQ(countOf(run.out, "Failed to revert placeholder"), 3u) << run.out;
    Outcome missing = RunSplit(with({"placeholder", "revert", "-R", "-p", Root() + "\\gone"}));
    EXPECT_EQ(missing.status, 0) << missing.out;
    EXPECT_EQ(countOf(missing.out, "Error walking path"), 1u) << missing.out;
  }
  {  // the direct revert leaves a plain file
    Outcome run = RunSplit(with({"placeholder", "revert", "--no-http", "-p", report}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // value_or(true) makes a failed query count as still a placeholder, so an error cannot pass
    // for a completed revert.
    EXPECT_FALSE(placeholder::IsPlaceholderFromPath(report).value_or(true));
  }
}

}  // namespace skyfold_placeholder_commands_test
}  // namespace zx::skyfold
