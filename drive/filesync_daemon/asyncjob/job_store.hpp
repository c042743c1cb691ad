#pragma once

// The user's job store ".selectiveSync.db": one bucket per job kind, one CBOR record per value.
// Every job operation runs in one transaction that endTransaction closes on every way out.
// Included by the job kinds' sources only (it brings the record codec).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/kv/cbor.hpp"
#include "common/kv/store.hpp"

namespace zx::asyncjob {

inline constexpr std::string_view kJobStoreFileName = ".selectiveSync.db";

// One transaction of the job store. A bucket that was never created reads as empty, and a put
// creates it, so no operation depends on which load step ran first.
class JobTxn {
 public:
  Result<bool> Has(std::string_view bucket, std::string_view key);
  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
  Status Put(std::string_view bucket, std::string_view key, std::string_view value);
  Status Delete(std::string_view bucket, std::string_view key);
  Status CreateBucketIfNotExists(std::string_view bucket);
  // Every entry, in key order.
  Result<std::vector<std::pair<std::string, std::string>>> Entries(std::string_view bucket);
  bool writable() const { return tx_.writable(); }

 private:
  friend class JobStore;
  explicit JobTxn(kv::Tx tx) : tx_(std::move(tx)) {}
  // The bucket, or none when it does not exist.
  Result<std::optional<kv::Bucket>> lookUp(std::string_view bucket);
  kv::Tx tx_;
};

class JobStore {
 public:
  // Creates the folder (0700, with its parents) and opens the store file in it (0600).
  static Result<std::unique_ptr<JobStore>> Open(const std::string& dir);

  Result<JobTxn> newTransaction(bool writable);
  // Closes the transaction with the operation's store result `err`: an error rolls back and is
  // returned; otherwise a write transaction commits and a failed commit is returned, and a
  // read-only one is released. Each failure is logged for the user. A transaction left open by
  // an abnormal way out rolls back when it is dropped.
  Status endTransaction(JobTxn& txn, const Status& err, std::string_view userID);
  // Later transactions fail; waits for the open ones. A second close does nothing.
  Status Close();

 private:
  explicit JobStore(std::unique_ptr<kv::Store> store) : store_(std::move(store)) {}
  std::unique_ptr<kv::Store> store_;
};

// One record on its own, fields keyed by name.
std::string encode(const kv::cbor::Value& record);
Result<kv::cbor::Value> decode(std::string_view bytes);

}  // namespace zx::asyncjob
