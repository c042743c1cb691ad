#pragma once

// What the walk carries for the server directory it is in, and what one queued file is.
// Internal to the package.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "drive/filesync_daemon/csclient/run_aside.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"

namespace collection {
class FSMessage_Dir;
}  // namespace collection

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::cli::upload {

// The decrypted entries of one server directory by name, in listing order, shared by the walk
// and the jobs of that directory: a re-upload decrypts each directory once, not once per file.
// A name it does not hold sends the caller back to the server for a fresh listing.
class entryTable {
 public:
  using Decrypt = std::function<Result<std::vector<collection::Entry>>(const ::collection::FSMessage_Dir&)>;

  // Fills the table from the listing unless it is already filled.
  Status fillOnce(const ::collection::FSMessage_Dir& listing, const Decrypt& decrypt);
  // Replaces the table with a fresh listing.
  Status refill(std::shared_ptr<const ::collection::FSMessage_Dir> listing, const Decrypt& decrypt);
  // The first entry of that name (of that type when one is given).
  std::optional<collection::Entry> first(const std::string& name, std::string_view type = {}) const;
  // Forgets everything, so that the next lookup reads the server again.
  void invalidate();
  bool filled() const;
  // The listing the table was last filled from, if it was refilled.
  std::shared_ptr<const ::collection::FSMessage_Dir> listing() const;

 private:
  mutable std::mutex mu_;
  bool filled_ = false;
  std::shared_ptr<const ::collection::FSMessage_Dir> listing_;
  std::unordered_map<std::string, std::vector<collection::Entry>> byName_;
};

// The directory's key, unwrapped by the first of its files and kept for the others, so that a
// folder's key is opened once per upload rather than once per file. A failed unwrap is not
// kept: the next file (or attempt) tries again.
class dirKeyOnce {
 public:
  template <typename Unwrap>
  Result<std::string> get(Unwrap&& unwrap) {
    std::lock_guard lock(mu_);
    if (key_) return *key_;
    auto key = unwrap();
    if (key) key_ = *key;
    return key;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> key_;
};

struct dirContext {
  std::shared_ptr<const collection::CollectionI> coll;
  std::shared_ptr<const ::collection::FSMessage_Dir> dir;
  std::shared_ptr<const collection::ReaderKeysI> readerKeys;
  csclient::SigningKeys signKeys;
  std::shared_ptr<entryTable> entries = std::make_shared<entryTable>();
  // Of `dir` under `readerKeys`: whoever changes either gives the context a new one.
  std::shared_ptr<dirKeyOnce> dirKey = std::make_shared<dirKeyOnce>();
};

// Decrypts a listing of a directory of the context's collection with its reader keys.
entryTable::Decrypt listingDecrypter(const dirContext& parent, const std::string& userID);

struct preparedFile;

struct job {
  std::string fpath;
  std::function<Status(csclient::CSClientI&, const csclient::RunAside&, job&)> run;
  // Makes the first attempt ready before its turn, sending nothing; the work that can go beside
  // the rest goes through the RunAside.
  std::function<Result<std::shared_ptr<preparedFile>>(csclient::CSClientI&, const csclient::RunAside&)> prepare;
  util::Backoff retryTime;
  // The file that an attempt of this job created; later attempts fill it whatever the flags.
  std::optional<collection::ID> created;
  // Why the last attempt failed.
  std::string lastError;
  // The first attempt made ready by the worker's helper, taken by that attempt.
  std::future<Result<std::shared_ptr<preparedFile>>> ahead;
};

}  // namespace zx::cli::upload
