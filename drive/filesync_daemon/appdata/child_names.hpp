#pragma once

// The names of the children of large folders, shared by a node store's transactions, so that
// looking up a path in a folder of N entries does not read the folder's N children each time.
// The names are kept in step with each commit that changes them, from before it reaches the
// disk. A transaction knows the names as they were when it began. One begun before such a commit,
// or while it is reaching the disk, may still use a folder's names when no name has left the
// folder since it began: the names are then its own plus those added since, whose records it
// reads in its own snapshot anyway. Otherwise it is told they are not known, and reads the
// children itself.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::appdata {

using collection::ID;

class ChildNames {
 public:
  ChildNames();
  ~ChildNames();

  // What a transaction did to the names.
  struct Change {
    enum class Kind {
      named,    // `child` is under `parent` as `name`
      left,     // `child` is no longer under `parent`
      emptied,  // `parent` has no children any more
    };
    Kind kind;
    ID parent;
    ID child;
    std::string name;
  };

  // Begins a read transaction with `begin`; `generation` is what it knows of the names.
  template <class Begin>
  auto BeginReading(Begin&& begin, std::uint64_t& generation) {
    std::lock_guard lock(mu_);
    generation = generation_;
    return begin();
  }
  // For a write transaction, which no commit can overtake: the names as they stand, or as before
  // the commit that is just finishing (whose changes the names already hold).
  std::uint64_t Generation();
  // Commits with `commit`; the names stand as after it once it succeeds, and the folders it
  // changed are no longer known when it fails. Readers do not wait for it.
  Status Commit(const std::function<Status()>& commit, const std::vector<Change>& changes);

  // The child named `name` (none: std::nullopt inside), or std::nullopt when that is not known
  // as of `generation`. A child named by a commit after `generation` may be given: the caller
  // checks the child's record in its own snapshot.
  std::optional<std::optional<ID>> Find(std::uint64_t generation, const ID& parent, const std::string& name);
  // Keeps the children that a transaction of `generation` read, when the folder is large, with
  // what the commits since did to them.
  void Keep(std::uint64_t generation, const ID& parent, const std::unordered_map<ID, std::string>& children);

 private:
  struct Folder;
  // Applies the change of the commit that makes `generation` to the folder; false when the
  // folder can no longer be kept (emptied, or two children of one name).
  static bool applyTo(Folder& folder, const Change& change, std::uint64_t generation);
  void forget(const ID& parent);

  std::mutex commitMu_;  // one commit's names at a time, in the order of the commits
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::unordered_map<ID, std::unique_ptr<Folder>> folders_;
  std::size_t kept_ = 0;  // names in folders_
  // The latest changes of every folder, kept or not, with the commit that made them: commits
  // never stop during a burst of uploads into a folder, so a listing of it is nearly always
  // older than the newest commit, and is brought up to date with these.
  struct Logged {
    std::uint64_t generation;
    Change change;
  };
  std::deque<Logged> log_;
  std::uint64_t droppedFromLog_ = 0;  // the newest generation with a change no longer logged
};

}  // namespace zx::appdata
