/*
 * Checks which local paths the Drive and Mail preparations list, and in what order, without
 * writing an export to disk. Tree builds a collection with encrypted names in memory: entry adds a
 * named child to a folder, version gives a file its records, and paths runs prepareDriveSnapshot
 * and flattens the result, folders before files. The expected lists are compared element by
 * element, so a change in walking order fails a test just as a wrong name does. The mail test
 * builds its snapshot by hand with plain names.
 */
#include "drive/filesync_daemon/ediscovery/drive_preparer.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

#include "drive/filesync_daemon/collection/model_test_support.hpp"
#include "drive/filesync_daemon/ediscovery/mail_preparer.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {
namespace drive_preparer_test {

namespace pb = ::collection;
using collection::ID;
using collection::testing::TestID;

// All 32 bytes are equal, so the hex mark can be read off the argument: verOf(3) shows up as
// "03030303" in a path.
collection::Version verOf(std::uint8_t c) {
  std::array<std::uint8_t, 32> b;
  b.fill(c);
  return collection::Version(b);
}

// A protocol-1 collection whose snapshot a test fills folder by folder with encrypted names.
struct Tree : collection::testing::ReaderFixture {
  collection::IndexedSnapshot snap{"admin"};
  std::shared_ptr<collection::CollectionV1> coll;
  // The folder keys stay here in the clear so that entry can encrypt the names of children added
  // later.
  std::unordered_map<ID, std::string> dirKeys;

  // The root has the id TestID(1) in every Tree, which is why tests hang their top entries there
  // and why two trees have roots with equal ids.
  explicit Tree(const std::string& rootName) {
    auto keys = std::make_shared<collection::PermissionKeys>();
    keys->ProtocolVersion = 1;
    keys->ReaderKeys = readers;
    auto root = std::make_shared<collection::RootDirInfo>();
    root->Name = rootName;
    root->ID = TestID(1);
    coll = collection::NewCollection(keys, TestID(0xc0), root);
    // The root needs a record of its own, or prepareDir would fail with errMissingFromSnapshot.
    dir(TestID(1));
  }
  // Returns the folder's record, making it with a fresh key on first use, so a test can name a
  // parent without setting it up.
  pb::FSMessage_Dir& dir(const ID& id) {
    if (!snap.Dirs.contains(id)) {
      dirKeys[id] = newDirKey();
      pb::FSMessage_Dir d;
      d.set_id(id.str());
      // The first byte of the id also serves as the version, which keeps folder versions
      // predictable.
      d.set_version(verOf(id.array()[0]).str());
      *d.mutable_wrapped_dir_key() = wrap(dirKeys[id]);
      snap.AddDir(std::move(d));
    }
    // Looked up again because d was moved into the snapshot; the reference lets entry add children
    // to the stored record.
    return *snap.Dirs.at(id);
  }
  // A folder gets its record at once, a file does not: without a later call of version, the file
  // is missing from the snapshot.
  void entry(const ID& parent, const ID& id, const std::string& name, pb::FSType type, bool expunged = false) {
    auto* e = dir(parent).add_entries();
    e->set_id(id.str());
    // Encrypted under the parent's key, as prepareDir expects. The call of dir above has made that
    // key, so at() finds it.
    e->set_name(encName(dirKeys.at(parent), name));
    e->set_type(type);
    e->set_is_expunged(expunged);
    if (type == pb::DIR) dir(id);
  }
  // Each call adds one version to the file of that id. With blocks at 0 the version has no data,
  // which is how tests make an empty one.
  void version(const ID& id, std::uint8_t v, std::uint64_t lastUpdate, int blocks = 1) {
    pb::FSMessage_File f;
    f.set_id(id.str());
    f.set_version(verOf(v).str());
    f.set_last_update(lastUpdate);
    for (int i = 0; i < blocks; ++i) f.add_data()->set_id("block");
    snap.AddFile(std::move(f));
  }
  std::vector<std::string> paths(bool allVersions, const std::string& drive = "C:\\Export\\u\\Drive",
                                 bool isDefColl = false) {
    // A fresh set for each call, so a second run on the same tree starts with no path taken and
    // can be compared with the first.
    usedLocalPaths used;
    return paths(allVersions, used, drive, isDefColl);
  }
  // The paths of a collection prepared after others of the same user, which hold `used`.
  std::vector<std::string> paths(bool allVersions, usedLocalPaths& used,
                                 const std::string& drive = "C:\\Export\\u\\Drive", bool isDefColl = false) {
    auto prepared = prepareDriveSnapshot(snap, *coll, drive, "admin", allVersions, used);
    EXPECT_TRUE(prepared) << prepared.error().message();
    std::vector<std::string> out;
    // The closing backslash tells folders from files in the expected lists.
    for (auto& d : (*prepared)->GetDirs(isDefColl)) out.push_back(d->Path() + "\\");
    for (auto& f : (*prepared)->GetFiles(isDefColl)) {
      // The list hands out the general file type, while generateLocalPath needs the path and
      // update time of a driveFile.
      auto* file = dynamic_cast<driveFile*>(f.get());
      out.push_back(generateLocalPath(*file, allVersions));
    }
    return out;
  }
};

TEST(GenerateLocalPath, AllVersionsPutTheTimeBeforeTheExtension) {
  struct Case {
    std::string path;
    std::string all;
  };
  // Only the part after the last dot counts as the extension, so "archive.tar.gz" keeps ".tar"
  // before the time. ".profile" is all extension, so the time comes first; "Makefile" has none, so
  // it comes last.
  const Case cases[] = {{"C:\\d\\report.pdf", "C:\\d\\report_977.pdf"},
                        {"C:\\d\\archive.tar.gz", "C:\\d\\archive.tar_977.gz"},
                        {"C:\\d\\Makefile", "C:\\d\\Makefile_977"},
                        {"C:\\d\\.profile", "C:\\d\\_977.profile"}};
  for (const auto& c : cases) {
    driveFile f;
    f.path = c.path;
    f.updateTime = 977;
    EXPECT_EQ(generateLocalPath(f, true), c.all);
    // Without all versions the path comes back unchanged, whatever the update time is.
    EXPECT_EQ(generateLocalPath(f, false), c.path);
  }
}

TEST(DrivePreparer, WalksTheTreeAndLeavesOutWhatCannotBeWrittenSafely) {
  Tree t("Projects");
  t.entry(TestID(1), TestID(2), "docs", pb::DIR);
  t.entry(TestID(2), TestID(3), "a.txt", pb::FILE);
  // Three versions at times 100, 200 and 300, the middle one without data: the latest-only run
  // lists the last, the full run the first and the last.
  t.version(TestID(3), 1, 100);
  t.version(TestID(3), 2, 200, 0);  // an empty version beside others is left out
  t.version(TestID(3), 3, 300);
  // The expunged file has a version, so only the flag can keep it out.
  t.entry(TestID(1), TestID(4), "gone.txt", pb::FILE, /*expunged=*/true);
  t.version(TestID(4), 1, 1);
  t.entry(TestID(1), TestID(5), "link", pb::LINK);
  t.entry(TestID(1), TestID(6), "missing.txt", pb::FILE);  // no file record
  // Names that are not one path element. Each file gets a version with data, so the name alone
  // decides that it is left out.
  for (auto [id, name] : {std::pair{7, ".."}, {8, "a\\b"}, {9, "up/x"}, {10, "."}}) {
    t.entry(TestID(1), TestID(id), name, pb::FILE);
    t.version(TestID(id), 1, 1);
  }
  t.entry(TestID(1), TestID(11), "empty", pb::FILE);
  t.version(TestID(11), 1, 5, 0);  // a file whose only version is empty is still written

  // Neither the refused names nor the missing record stop the walk: "empty" was added last and is
  // still listed.
  EXPECT_EQ(t.paths(false), (std::vector<std::string>{"C:\\Export\\u\\Drive\\Projects\\",
                                                      "C:\\Export\\u\\Drive\\Projects\\docs\\",
                                                      "C:\\Export\\u\\Drive\\Projects\\docs\\a.txt",
                                                      "C:\\Export\\u\\Drive\\Projects\\empty"}));
  EXPECT_EQ(t.paths(true), (std::vector<std::string>{"C:\\Export\\u\\Drive\\Projects\\",
                                                     "C:\\Export\\u\\Drive\\Projects\\docs\\",
                                                     "C:\\Export\\u\\Drive\\Projects\\docs\\a_100.txt",
                                                     "C:\\Export\\u\\Drive\\Projects\\docs\\a_300.txt",
                                                     "C:\\Export\\u\\Drive\\Projects\\empty_5"}));

  // The same refusal at the root of a version 1 collection fails the whole preparation, since
  // there is no other root to go on with.
  Tree unsafeRoot("..");
  usedLocalPaths used;
  EXPECT_FALSE(prepareDriveSnapshot(unsafeRoot.snap, *unsafeRoot.coll, "C:\\d", "admin", false, used));
}

// Two items of one collection on one local path: the later one is told apart by its id, the
// same way on every run.
TEST(DrivePreparer, ItemsOnOneLocalPathGetNamesOfTheirOwn) {
  Tree t("Projects");
  // The ids are chosen for their marks: 0x22 becomes "22222222" and 0x25 becomes "25252525".
  t.entry(TestID(1), TestID(0x21), "Notes.txt", pb::FILE);
  t.version(TestID(0x21), 1, 50);
  t.entry(TestID(1), TestID(0x22), "notes.txt", pb::FILE);  // Windows names ignore letter case
  t.version(TestID(0x22), 1, 60);
  t.entry(TestID(1), TestID(0x23), "docs", pb::DIR);
  t.entry(TestID(1), TestID(0x24), "docs", pb::DIR);
  t.entry(TestID(1), TestID(0x25), "v.txt", pb::FILE);
  // Three versions with the same time would all be written to "v_7.txt", which forces all three
  // steps of claimName: no mark, the id mark, then the id with the version.
  t.version(TestID(0x25), 1, 7);
  t.version(TestID(0x25), 2, 7);
  t.version(TestID(0x25), 3, 7);

  const auto first = t.paths(true);
  // "Notes_50.txt" and "notes_60.txt" need no mark, because their times already keep the written
  // names apart.
  EXPECT_EQ(first, (std::vector<std::string>{
                       "C:\\Export\\u\\Drive\\Projects\\", "C:\\Export\\u\\Drive\\Projects\\docs\\",
                       "C:\\Export\\u\\Drive\\Projects\\docs (24242424)\\",
                       "C:\\Export\\u\\Drive\\Projects\\Notes_50.txt", "C:\\Export\\u\\Drive\\Projects\\notes_60.txt",
                       "C:\\Export\\u\\Drive\\Projects\\v_7.txt",
                       "C:\\Export\\u\\Drive\\Projects\\v (25252525)_7.txt",
                       "C:\\Export\\u\\Drive\\Projects\\v (25252525-03030303)_7.txt"}));
  // A second run with an empty set must give the same names, as a repeated export would.
  EXPECT_EQ(t.paths(true), first);
  // Without times in the names, the two notes files do collide and the later one gets its mark.
  // Only the last version of "v.txt" is listed, so it needs none.
  EXPECT_EQ(t.paths(false), (std::vector<std::string>{"C:\\Export\\u\\Drive\\Projects\\",
                                                      "C:\\Export\\u\\Drive\\Projects\\docs\\",
                                                      "C:\\Export\\u\\Drive\\Projects\\docs (24242424)\\",
                                                      "C:\\Export\\u\\Drive\\Projects\\Notes.txt",
                                                      "C:\\Export\\u\\Drive\\Projects\\notes (22222222).txt",
                                                      "C:\\Export\\u\\Drive\\Projects\\v.txt"}));
}

// Two collections of one user whose roots bear one name: the second one's folder is told apart
// by its root's id, so a file at the same relative path in both lands twice.
TEST(DrivePreparer, CollectionsWithOneRootNameKeepFoldersOfTheirOwn) {
  // The roots differ only in letter case, so this also covers the folding of folder names.
  Tree first("Projects"), second("projects");
  for (auto* t : {&first, &second}) {
    t->entry(TestID(1), TestID(2), "a.txt", pb::FILE);
    t->version(TestID(2), 1, 10);
  }
  // One set serves both preparations, as it does for the collections of one user; the order of the
  // two calls decides which root keeps its plain name.
  usedLocalPaths used;
  EXPECT_EQ(first.paths(false, used),
            (std::vector<std::string>{"C:\\Export\\u\\Drive\\Projects\\", "C:\\Export\\u\\Drive\\Projects\\a.txt"}));
  // Only the root gets the mark. The file "a.txt" has the same id in both trees but lies under a
  // different folder, so its path is free.
  EXPECT_EQ(second.paths(false, used),
            (std::vector<std::string>{"C:\\Export\\u\\Drive\\projects (01010101)\\",
                                      "C:\\Export\\u\\Drive\\projects (01010101)\\a.txt"}));
}

// Only the root folder directly under Drive takes the name "My Zembrix"; a drop folder whose
// own path holds "defaultCollection" stays where it is.
TEST(DrivePreparer, TheDefaultCollectionsRootBecomesMyZembrix) {
  Tree t("defaultCollection");
  t.entry(TestID(1), TestID(2), "defaultCollection", pb::DIR);
  t.entry(TestID(1), TestID(3), "a.txt", pb::FILE);
  t.version(TestID(3), 1, 1);
  // The export path holds the special name too, so a replacement made anywhere in the path, not
  // just at the root, would show in the results.
  const std::string drive = "C:\\defaultCollection\\u\\Drive";
  // The flag goes only to GetDirs and GetFiles, so the claimed paths are the same in both runs and
  // just the names handed out differ.
  EXPECT_EQ(t.paths(false, drive, true),
            (std::vector<std::string>{"C:\\defaultCollection\\u\\Drive\\My Zembrix\\",
                                      "C:\\defaultCollection\\u\\Drive\\My Zembrix\\defaultCollection\\",
                                      "C:\\defaultCollection\\u\\Drive\\My Zembrix\\a.txt"}));
  EXPECT_EQ(t.paths(false, drive, false),
            (std::vector<std::string>{"C:\\defaultCollection\\u\\Drive\\defaultCollection\\",
                                      "C:\\defaultCollection\\u\\Drive\\defaultCollection\\defaultCollection\\",
                                      "C:\\defaultCollection\\u\\Drive\\defaultCollection\\a.txt"}));
}

TEST(MailPreparer, OneFolderPerMailboxAndOneFilePerMessageVersion) {
  std::array<std::uint8_t, 16> bytes;
  // Gives the bytes 00, 11, 22 up to ff, so the id reads as "00112233445566778899aabbccddeeff" in
  // the file name.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  const ID message(bytes);
  collection::IndexedSnapshot snap("admin");
  using Entry = std::tuple<ID, std::string, std::optional<pb::FSType>>;
  // Names are stored as they are, with no folder key. An entry without a type leaves the field
  // unset, which is not the same as setting a default.
  auto addDir = [&](std::uint8_t id, std::vector<Entry> entries) {
    pb::FSMessage_Dir d;
    d.set_id(TestID(id).str());
    d.set_version(verOf(id).str());
    for (auto& [eid, name, type] : entries) {
      auto* e = d.add_entries();
      e->set_id(eid.str());
      e->set_name(name);
      if (type) e->set_type(*type);
    }
    snap.AddDir(std::move(d));
  };
  // The mailboxes hang below an entry named "__mail" in the root folder, so the preparation has to
  // find that folder first.
  addDir(1, {{TestID(2), "__mail", pb::DIR}});
  // Beside the mailboxes: a message lying in the mail root, a mailbox whose name would leave
  // the Mail folder, one without a type, one without a record.
  addDir(2, {{TestID(3), "Inbox", pb::DIR}, {TestID(4), "stray", pb::FILE}, {TestID(5), "..", pb::DIR},
             {TestID(6), "Empty", pb::DIR}, {TestID(7), "untyped", std::nullopt}, {TestID(9), "Gone", pb::DIR}});
  // Of the three entries in Inbox only the message comes out, although it has no type: "sub" is a
  // folder and "absent" has no file record.
  addDir(3, {{message, "m", std::nullopt}, {TestID(8), "sub", pb::DIR}, {TestID(0x12), "absent", pb::FILE}});
  // The refused mailbox holds a message with a record, so a file would appear if the folder's name
  // were let through.
  addDir(5, {{TestID(0x13), "m", pb::FILE}});
  addDir(6, {});
  addDir(8, {{TestID(0x14), "m", pb::FILE}});
  // Two versions of one message, which must give two files in the same mailbox.
  for (std::uint8_t v : {0xa1, 0xb2}) {
    pb::FSMessage_File f;
    f.set_id(message.str());
    f.set_version(verOf(v).str());
    snap.AddFile(f);
  }
  // The stray message and those in the refused and the nested folder have records, so their
  // absence from the result comes from where they lie.
  for (std::uint8_t id : {4, 0x13, 0x14}) {
    pb::FSMessage_File f;
    f.set_id(TestID(id).str());
    f.set_version(verOf(1).str());
    snap.AddFile(f);
  }

  auto prepared = prepareMailSnapshot(snap, "C:\\x\\u\\Mail", "admin");
  std::vector<std::string> dirs, files;
  for (auto& d : prepared->GetDirs(false)) dirs.push_back(d->Path());
  for (auto& f : prepared->GetFiles(false)) files.push_back(f->Path());
  // An empty mailbox still gets its folder, while "Gone" has no record and gets none.
  EXPECT_EQ(dirs, (std::vector<std::string>{"C:\\x\\u\\Mail\\Inbox", "C:\\x\\u\\Mail\\Empty"}));
  const std::string inbox = "C:\\x\\u\\Mail\\Inbox\\00112233445566778899aabbccddeeff-";
  std::string a1, b2;
  // A version is 32 bytes, so its hex text is the same two digits 32 times, 64 characters in all.
  for (int i = 0; i < 32; ++i) a1 += "a1", b2 += "b2";
  EXPECT_EQ(files, (std::vector<std::string>{inbox + a1, inbox + b2}));

  // A snapshot without any folder still gives a result that can be asked for its folders, and the
  // list is empty.
  collection::IndexedSnapshot none("admin");
  EXPECT_TRUE(prepareMailSnapshot(none, "C:\\x\\u\\Mail", "admin")->GetDirs(false).empty());
}

}  // namespace drive_preparer_test
}  // namespace zx::ediscovery
