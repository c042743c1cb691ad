#include "drive/filesync_daemon/watcher/batch.hpp"

#include <algorithm>
#include <vector>

#include "platform/fs/paths.hpp"

namespace zx::watcher {

namespace pfs = platform::fs;

namespace {

bool SameFolder(std::string_view a, std::string_view b) { return pfs::Dir(a) == pfs::Dir(b); }

}  // namespace

void Batch::Add(Event event) {
  if (IsRenameOrMove(event.Action) && !event.OldPath.empty()) {
    AddRenameOrMove(std::move(event));
    return;
  }
  auto it = entries_.find(event.Path);
  if (it == entries_.end()) {
    bool fresh = event.Action == Op::Create;
    std::string path = event.Path;
    entries_.emplace(std::move(path), Entry{std::move(event), fresh});
    return;
  }
  Entry& cur = it->second;
  Op was = cur.event.Action;
  switch (event.Action) {
    case Op::Update:
      if (was == Op::Create || IsRenameOrMove(was)) return;
      cur = {std::move(event), false};
      return;
    case Op::Remove:
      if (was == Op::Create && cur.fresh) {
        entries_.erase(it);
        return;
      }
      if (IsRenameOrMove(was)) {
        // The item left its first path and is gone: only that path's removal is left to tell.
        bool fresh = cur.fresh;
        std::string first = std::move(cur.event.OldPath);
        entries_.erase(it);
        if (fresh) return;
        if (auto again = entries_.find(first); again != entries_.end()) {
          again->second.fresh = false;  // a new item took the first path meanwhile: it stays
          return;
        }
        event.Path = first;
        entries_.emplace(std::move(first), Entry{std::move(event), false});
        return;
      }
      cur = {std::move(event), false};
      return;
    case Op::Create:
      cur = {std::move(event), was == Op::Create && cur.fresh};
      return;
    default:
      cur = {std::move(event), false};
      return;
  }
}

void Batch::AddRenameOrMove(Event event) {
  bool fresh = false;
  if (auto old = entries_.find(event.OldPath); old != entries_.end()) {
    Entry before = std::move(old->second);
    entries_.erase(old);
    if (before.event.Action == Op::Create && before.fresh) {
      event.Action = Op::Create;
      event.OldPath.clear();
      fresh = true;
    } else if (IsRenameOrMove(before.event.Action)) {
      event.OldPath = std::move(before.event.OldPath);
      fresh = before.fresh;
      if (event.OldPath == event.Path) {
        event.Action = Op::Update;  // back where it started
        event.OldPath.clear();
      } else {
        event.Action = SameFolder(event.OldPath, event.Path) ? Op::Rename : Op::Move;
      }
    }
  }
  if (auto at = entries_.find(event.Path); at != entries_.end()) {
    fresh = fresh && at->second.fresh;  // it replaced what the server may know at the new path
    at->second = {std::move(event), fresh};
    return;
  }
  std::string path = event.Path;
  entries_.emplace(std::move(path), Entry{std::move(event), fresh});
}

void Batch::PairMoves() {
  std::unordered_map<std::string, std::vector<Entry*>> removes_by_name;
  std::vector<Entry*> creates;
  for (auto& [path, entry] : entries_) {
    if (entry.event.Action == Op::Remove) removes_by_name[pfs::Base(path)].push_back(&entry);
    if (entry.event.Action == Op::Create) creates.push_back(&entry);
  }
  if (removes_by_name.empty() || creates.empty()) return;
  std::sort(creates.begin(), creates.end(), [](const Entry* a, const Entry* b) { return ByID{}(a->event, b->event); });
  std::vector<std::string> paired;
  for (Entry* create : creates) {
    auto candidates = removes_by_name.find(pfs::Base(create->event.Path));
    if (candidates == removes_by_name.end()) continue;
    // The removal just before the creation, in another folder.
    Entry* best = nullptr;
    for (Entry* remove : candidates->second) {
      if (remove->event.ID > create->event.ID || SameFolder(remove->event.Path, create->event.Path)) continue;
      if (!best || remove->event.ID > best->event.ID) best = remove;
    }
    if (!best) continue;
    std::erase(candidates->second, best);
    create->event.Action = Op::Move;
    create->event.OldPath = best->event.Path;
    create->fresh = false;
    paired.push_back(best->event.Path);
  }
  for (const auto& path : paired) entries_.erase(path);
}

EventsMap Batch::Take() {
  PairMoves();
  EventsMap out;
  out.reserve(entries_.size());
  for (auto& [path, entry] : entries_) out.emplace(path, std::move(entry.event));
  entries_.clear();
  return out;
}

}  // namespace zx::watcher
