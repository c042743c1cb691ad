/*
 * Checks how repeated ids behave when snapshot pages are merged, and what the position fields hold
 * afterwards. The tests build small pages from one-letter ids, merge them in order through both
 * MergeSnapshots overloads, and read the result back through the getters. Order matters in the
 * expectations, because entries are appended as they arrive.
 */
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

#include <gtest/gtest.h>

#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace indexed_snapshot_test {

namespace pb = ::collection;
using testing::LogCapture;

// Fills the whole 16-byte id with one letter, so no padding is involved and EntryIds can recover
// the letter from the first byte.
std::string Id(char c) { return std::string(16, c); }

pb::FSMessage_Dir Dir(char id, char version, std::initializer_list<char> entries) {
  pb::FSMessage_Dir d;
  d.set_id(Id(id));
  d.set_version(std::string(32, version));
  for (char e : entries) d.add_entries()->set_id(Id(e));
  return d;
}

std::vector<char> EntryIds(const pb::FSMessage_Dir& d) {
  std::vector<char> out;
  for (const auto& e : d.entries()) out.push_back(e.id()[0]);
  return out;
}

TEST(IndexedSnapshot, ContinuationPagesJoinEntriesWithoutRepeats) {
  auto snap = NewIndexedSnapshot("u");
  pb::FSMessage_Snapshot p1, p2;
  *p1.add_dirs() = Dir('d', 'v', {'a', 'b'});
  p1.set_has_more(true);
  p1.set_cursor_seq(7);
  *p2.add_dirs() = Dir('d', 'v', {'b', 'c'});
  MergeSnapshots(snap, &p1);
  EXPECT_TRUE(snap.HasMore);
  EXPECT_EQ(snap.CursorSeq, 7u);
  MergeSnapshots(snap, std::move(p2));
  ASSERT_NE(snap.GetDir(ToID(Id('d'))), nullptr);
  EXPECT_EQ(EntryIds(*snap.GetDir(ToID(Id('d')))), (std::vector<char>{'a', 'b', 'c'}));
  EXPECT_FALSE(snap.HasMore);
  EXPECT_EQ(snap.CursorSeq, 0u);
}

// An entry id listed under one directory (a hard-linked or moved entry, or simply a repeated
// id) must not suppress the same id on another directory's continuation page.
TEST(IndexedSnapshot, DeduplicatesPerDirectory) {
  auto snap = NewIndexedSnapshot("u");
  pb::FSMessage_Snapshot p1, p2;
  *p1.add_dirs() = Dir('x', 'v', {'a'});
  *p1.add_dirs() = Dir('y', 'v', {'b'});
  *p2.add_dirs() = Dir('y', 'v', {'a', 'b', 'c'});
  MergeSnapshots(snap, &p1);
  MergeSnapshots(snap, &p2);
  // b comes first because page one stored it; page two then adds a and c and skips its own b. A
  // set shared by all directories would have lost a, already listed under x.
  EXPECT_EQ(EntryIds(*snap.GetDir(ToID(Id('y')))), (std::vector<char>{'b', 'a', 'c'}));
}

TEST(IndexedSnapshot, ChangedVersionReplacesRecordAndResetsItsSeenEntries) {
  LogCapture log;
  auto snap = NewIndexedSnapshot("u7");
  pb::FSMessage_Snapshot p1, p2, p3;
  *p1.add_dirs() = Dir('d', 'v', {'a', 'b'});
  *p2.add_dirs() = Dir('d', 'w', {'c'});
  *p3.add_dirs() = Dir('d', 'w', {'c', 'a'});
  MergeSnapshots(snap, &p1);
  MergeSnapshots(snap, &p2);
  EXPECT_EQ(EntryIds(*snap.GetDir(ToID(Id('d')))), (std::vector<char>{'c'}));
  auto recs = log.records();
  // Only the second merge meets a different version; the first one creates the record and logs
  // nothing.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "dir in two snapshot pages has mismatched versions");
  EXPECT_EQ(testing::fieldText(recs[0], "userID"), "u7");
  EXPECT_EQ(testing::fieldText(recs[0], "expectVers"), ToVersion(std::string(32, 'v')).String());
  EXPECT_EQ(testing::fieldText(recs[0], "givenVers"), ToVersion(std::string(32, 'w')).String());
  // "a" belonged to the replaced state only; the new state's continuation keeps it.
  MergeSnapshots(snap, &p3);
  // The third page has the stored version w, so it is appended: c is already listed and a is new.
  EXPECT_EQ(EntryIds(*snap.GetDir(ToID(Id('d')))), (std::vector<char>{'c', 'a'}));
}

TEST(IndexedSnapshot, FilesKeepEveryVersionLinksKeepTheLast) {
  pb::FSMessage_Snapshot p1, p2;
  auto* f1 = p1.add_files();
  f1->set_id(Id('f'));
  f1->set_file_size(1);
  auto* f2 = p1.add_files();
  f2->set_id(Id('f'));
  f2->set_file_size(2);
  p1.add_links()->set_id(Id('l'));
  auto* l2 = p2.add_links();
  l2->set_id(Id('l'));
  l2->set_is_deleted(true);
  auto snap = Index(&p1, "u");
  MergeSnapshots(snap, &p2);
  ASSERT_NE(snap.GetFileIndex(ToID(Id('f'))), nullptr);
  EXPECT_EQ(snap.GetFileIndex(ToID(Id('f')))->Len(), 2u);
  // GetFile returns the version that arrived first, so the size is 1 although a file of size 2
  // followed.
  EXPECT_EQ(snap.GetFile(ToID(Id('f')))->file_size(), 1u);
  EXPECT_TRUE(snap.GetLink(ToID(Id('l')))->is_deleted());
  EXPECT_EQ(snap.GetFile(ToID(Id('z'))), nullptr);
  // The id f exists as a file only; each kind of record has its own map.
  EXPECT_EQ(snap.GetDir(ToID(Id('f'))), nullptr);
}

TEST(IndexedSnapshot, PositionAndEmptiness) {
  auto fresh = NewIndexedSnapshot("u");
  // HasMore starts as true, so a snapshot without any merged page does not count as empty.
  EXPECT_FALSE(fresh.Empty());
  EXPECT_EQ(fresh.String(), "numNewDirs=0 numFiles=0 numLinks=0 hasMorePages=true");

  pb::FSMessage_Snapshot page;
  page.set_seq(3);
  page.set_cursor_seq(4);
  page.set_cursor_subseq(5);
  auto snap = Index(&page, "u");
  EXPECT_EQ(snap.Seq, 3u);
  EXPECT_EQ(snap.CursorSubseq, 5u);
  EXPECT_FALSE(snap.HasMore);
  EXPECT_TRUE(snap.Empty());

  *page.add_dirs() = Dir('d', 'v', {});
  MergeSnapshots(snap, &page);
  // The null page keeps the directory and clears only the position.
  MergeSnapshots(snap, nullptr);
  EXPECT_EQ(snap.Dirs.size(), 1u);
  EXPECT_EQ(snap.Seq + snap.CursorSeq + snap.CursorSubseq, 0u);
  EXPECT_TRUE(Index(nullptr, "u").Empty());
}

// Both ids become the same 16 bytes, and the unset version equals 32 zero bytes. The second record
// is therefore a continuation and its entry is appended, giving 2; with differing versions it
// would replace the first and leave 1.
TEST(IndexedSnapshot, ShortIdsAndVersionsArePadded) {
  auto snap = NewIndexedSnapshot("u");
  pb::FSMessage_Dir a;
  a.set_id("ab");
  a.add_entries()->set_id("1");
  pb::FSMessage_Dir b;
  b.set_id(std::string("ab") + std::string(14, '\0'));
  b.set_version(std::string(32, '\0'));
  b.add_entries()->set_id("2");
  snap.AddDir(a);
  snap.AddDir(b);
  ASSERT_EQ(snap.Dirs.size(), 1u);
  EXPECT_EQ(snap.GetDir(ToID(std::string_view("ab")))->entries_size(), 2);
}

}  // namespace indexed_snapshot_test
}  // namespace zx::collection
