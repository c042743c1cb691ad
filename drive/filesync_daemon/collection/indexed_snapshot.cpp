/*
 * Gathers the pages of a snapshot into maps keyed by id. The three Add methods treat a repeated id
 * differently: files pile up, links are overwritten, and directories are joined or replaced
 * depending on their version. MergeSnapshots feeds a page through them and then overwrites the
 * position, so Seq, the cursor and HasMore describe the page merged last and pages must arrive in
 * order. entryIDs_ runs alongside Dirs, and AddDir has to change both together.
 */
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

#include <malloc.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace {

// Pages of fewer entries (a notification's) leave too little freed memory to give back.
constexpr std::size_t kGiveBackAfterEntries = 100;

}  // namespace

IndexedSnapshot::GiveBackWhenDropped::~GiveBackWhenDropped() {
  // Each Add call counts once, so 60 files and 40 links reach the limit, while one directory
  // counts as one however many entries it lists. A moved-from snapshot holds 0 and skips the call.
  if (entries_ >= kGiveBackAfterEntries) ::malloc_trim(0);
}

IndexedSnapshot::IndexedSnapshot(std::string userID) : userID_(std::move(userID)) {}

IndexedSnapshot NewIndexedSnapshot(std::string userID) { return IndexedSnapshot(std::move(userID)); }

void IndexedSnapshot::AddDir(DirRecord dir) {
  giveBack_.Added();
  const auto id = ToID(dir.id());
  auto it = Dirs.find(id);
  if (it == Dirs.end()) {
    // Dirs is public, so a set can outlive a record erased there directly; clearing it stops old
    // ids from hiding new entries.
    auto& seen = entryIDs_[id];
    seen.clear();
    for (const auto& e : dir.entries()) seen.insert(ToID(e.id()));
    Dirs.emplace(id, std::make_shared<DirRecord>(std::move(dir)));
    return;
  }
  DirRecord& stored = *it->second;
  if (ToVersion(stored.version()) == ToVersion(dir.version())) {
    auto& seen = entryIDs_[id];
    // With a and b stored, a page listing b and c adds only c. The record grows in place, so a
    // pointer from GetDir stays valid and shows the new entries.
    for (auto& e : *dir.mutable_entries()) {
      if (!seen.insert(ToID(e.id())).second) continue;
      *stored.add_entries() = std::move(e);
    }
    return;
  }
  logging::UserField(userID_)
      .WithField("expectVers", base64::encode(stored.version()))
      .WithField("givenVers", base64::encode(dir.version()))
      .Warn("dir in two snapshot pages has mismatched versions");
  // The later state replaces the earlier one as a whole, so what its own continuation pages
  // may repeat is judged against its own entries only.
  auto& seen = entryIDs_[id];
  seen.clear();
  for (const auto& e : dir.entries()) seen.insert(ToID(e.id()));
  // Unlike the append above, this releases the old record, so an earlier GetDir pointer must not
  // be used afterwards unless someone else shares ownership.
  it->second = std::make_shared<DirRecord>(std::move(dir));
}

void IndexedSnapshot::AddFile(FileRecord file) {
  giveBack_.Added();
  const auto id = ToID(file.id());
  Files[id].Versions.push_back(std::make_shared<const FileRecord>(std::move(file)));
}

void IndexedSnapshot::AddLink(LinkRecord link) {
  giveBack_.Added();
  const auto id = ToID(link.id());
  Links[id] = std::make_shared<const LinkRecord>(std::move(link));
}

const DirRecord* IndexedSnapshot::GetDir(const ID& id) const {
  auto it = Dirs.find(id);
  return it == Dirs.end() ? nullptr : it->second.get();
}

const FileRecord* IndexedSnapshot::GetFile(const ID& id) const {
  auto it = Files.find(id);
  // Files is public, so an index without versions is possible, and front() on an empty vector is
  // undefined.
  if (it == Files.end() || it->second.Versions.empty()) return nullptr;
  return it->second.Versions.front().get();
}

const FileIndex* IndexedSnapshot::GetFileIndex(const ID& id) const {
  auto it = Files.find(id);
  return it == Files.end() ? nullptr : &it->second;
}

const LinkRecord* IndexedSnapshot::GetLink(const ID& id) const {
  auto it = Links.find(id);
  return it == Links.end() ? nullptr : it->second.get();
}

bool IndexedSnapshot::Empty() const { return Dirs.empty() && Files.empty() && Links.empty() && !HasMore; }

std::string IndexedSnapshot::String() const {
  return fmt::format("numNewDirs={} numFiles={} numLinks={} hasMorePages={}", Dirs.size(), Files.size(),
                     Links.size(), HasMore);
}

namespace {

void SetPosition(IndexedSnapshot& s, const SnapshotPage* page) {
  s.CursorSeq = page ? page->cursor_seq() : 0;
  s.CursorSubseq = page ? page->cursor_subseq() : 0;
  s.Seq = page ? page->seq() : 0;
  s.HasMore = page ? page->has_more() : false;
}

}  // namespace

void MergeSnapshots(IndexedSnapshot& snapshot, const SnapshotPage* page) {
  if (page != nullptr) {
    for (const auto& f : page->files()) snapshot.AddFile(f);
    for (const auto& d : page->dirs()) snapshot.AddDir(d);
    for (const auto& l : page->links()) snapshot.AddLink(l);
  }
  SetPosition(snapshot, page);
}

void MergeSnapshots(IndexedSnapshot& snapshot, SnapshotPage&& page) {
  // Moving the records out leaves the page's numeric fields intact, which is why SetPosition can
  // still read them at the end.
  for (auto& f : *page.mutable_files()) snapshot.AddFile(std::move(f));
  for (auto& d : *page.mutable_dirs()) snapshot.AddDir(std::move(d));
  for (auto& l : *page.mutable_links()) snapshot.AddLink(std::move(l));
  SetPosition(snapshot, &page);
}

IndexedSnapshot Index(const SnapshotPage* page, std::string userID) {
  IndexedSnapshot s(std::move(userID));
  MergeSnapshots(s, page);
  return s;
}

}  // namespace zx::collection
