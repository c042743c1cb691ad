#pragma once

// Collection-rename jobs: a rename of a shared collection asked for through the local interface
// is reported, under the rename call's request id, once the server's rename has come back and
// the user's own link has been renamed to match. They live in memory only and are never run
// by the run loop.

#include <string>

#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::asyncjob {

using collection::ID;

class CollectionRenameJob final : public jobBase {
 public:
  CollectionRenameJob(ID linkedCollectionID, ID linkID, std::string newName, std::string oldName,
                      std::string userID, std::string trace, std::string requestID, const Context& parentCtx);

  logging::Entry LogEntry() const override;
  // Nothing to wait for and nothing to reset: the job is never retried.
  bool NextSleep(const Context&) override { return true; }
  void Reset(const Context&) override {}

  const ID& LinkedCollectionID() const { return linkedCollectionID_; }
  const ID& LinkID() const { return linkID_; }
  const std::string& NewName() const { return newName_; }
  const std::string& OldName() const { return oldName_; }

 private:
  const ID linkedCollectionID_;
  const ID linkID_;
  const std::string newName_;
  const std::string oldName_;
};

// "%s_%s": the collection id in standard base64, then the new name.
std::string collectionRenameJobKey(const ID& collID, const std::string& newName);

}  // namespace zx::asyncjob
