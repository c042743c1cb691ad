#pragma once

// The key-value store that every local store of the programs is built on: one LMDB file per
// store, named buckets, one read-write transaction at a time beside any number of read-only
// ones, each seeing one consistent state.
//
//   auto store = kv::Store::Open(dir + "/fs.db");          // creates the file (0600) when missing
//   {
//     auto tx = (*store)->Begin(/*writable=*/true);
//     auto nodes = tx->CreateBucketIfNotExists("node");
//     nodes->Put("key", "value");
//     tx->Commit();                                         // a dropped Tx rolls back
//   }
//   auto tx = (*store)->Begin(false);
//   auto nodes = tx->GetBucket("node");                     // kErrBucketNotFound when absent
//   auto v = nodes->Get("key");                             // std::nullopt when absent
//   nodes->ForEach([](std::string_view k, std::string_view v) -> Status { ...; return {}; });
//
// Opening: a file is held by one open Store at a time. A second open of the same file (by
// file identity, whatever the path's spelling) waits until the first is closed: from another
// thread of this process through a process-wide registry, from another process through a lock
// on the file. A thread that opens a file it already holds open fails at once (kErrAlreadyOpen)
// instead of waiting for itself.
//
// Transactions: Begin(true) waits while another read-write transaction is open. A read-write
// transaction must end (Commit or Rollback) on the thread that began it; a read-only one may
// move between threads. A thread must not begin a second read-write transaction while it
// holds one. Values returned by Get and ForEach point into the file's map: they stay valid
// until the next write in the same transaction or its end, so decode or copy them first.
//
// Closing: Close makes every later Begin fail (kErrStoreClosed), waits until the open
// transactions have ended, then releases the file; a thread that still has a transaction open
// gets an error instead of waiting for itself. Close may be called again; the destructor closes.
//
// Growth: the file's map starts at Options::map_size and is doubled, between transactions, when
// it is more than half used or a write found it full. A write that does not fit fails with
// kErrMapFull and its transaction can only be rolled back; nothing is lost without an error.
//
// Memory: ReleaseMemory lets go of the pages of the file's map that transactions brought in;
// a store that has just taken a burst of writes holds most of its file otherwise. The store also
// lets go of them by itself every so many transactions.
//
// Buckets: a deleted bucket is gone for every transaction begun after the deleting one
// committed; bucket existence follows the latest committed state, keys and values the
// transaction's own snapshot.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::kv {

inline constexpr ErrorKind kErrBucketNotFound{"bucket not found"};
inline constexpr ErrorKind kErrBucketExists{"bucket already exists"};
inline constexpr ErrorKind kErrBucketNameRequired{"bucket name required"};
inline constexpr ErrorKind kErrStoreClosed{"database not open"};
inline constexpr ErrorKind kErrTxNotWritable{"tx not writable"};
inline constexpr ErrorKind kErrTxClosed{"tx closed"};
inline constexpr ErrorKind kErrAlreadyOpen{"database already open by this thread"};
inline constexpr ErrorKind kErrTxOpenOnThisThread{"close with a transaction open on this thread"};
inline constexpr ErrorKind kErrMapFull{"database map full"};

struct Options {
  unsigned file_mode = 0600;            // of a file created by Open, and of its lock file
  std::size_t map_size = std::size_t{1} << 30;  // first size of the map (address space, not disk); it grows as needed
  unsigned max_buckets = 64;
};

class Store;
class Tx;
namespace detail {
struct TxState;
}

// A bucket within one open transaction; usable until that transaction ends.
class Bucket {
 public:
  // The value under the key, or std::nullopt when there is none.
  Result<std::optional<std::string_view>> Get(std::string_view key) const;
  // Stores the value under the key, replacing any; keys are 1 to 511 bytes.
  Status Put(std::string_view key, std::string_view value);
  // Deletes the key; a key that is not there is no error.
  Status Delete(std::string_view key);
  // Deletes every key; the bucket stays.
  Status Clear();
  // Visits every entry from the first key to the last in byte order; the first error that
  // `fn` returns ends the walk and is returned. `fn` must not write to the transaction.
  Status ForEach(const std::function<Status(std::string_view key, std::string_view value)>& fn) const;
  // The number of keys.
  Result<std::size_t> Size() const;
  const std::string& name() const { return name_; }

 private:
  friend class Tx;
  Bucket(detail::TxState* tx, unsigned dbi, std::string name) : tx_(tx), dbi_(dbi), name_(std::move(name)) {}
  detail::TxState* tx_;
  unsigned dbi_;
  std::string name_;
};

// One transaction; ended by Commit or Rollback, or rolled back when dropped open.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  bool writable() const;
  // False once Commit or Rollback has run.
  bool open() const;

  Result<Bucket> GetBucket(std::string_view name);
  // Fails with kErrBucketExists when the bucket is there; read-write transactions only.
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  // Removes the bucket with its keys; kErrBucketNotFound when there is none.
  Status DeleteBucket(std::string_view name);

  // Makes the writes visible to transactions begun afterwards; a failed commit keeps nothing.
  // Ends a read-only transaction like Rollback.
  Status Commit();
  Status Rollback();

 private:
  friend class Store;
  explicit Tx(std::unique_ptr<detail::TxState> state);
  std::unique_ptr<detail::TxState> state_;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const Options& options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<Tx> Begin(bool writable);
  // Lets go of the file's pages mapped so far; open transactions read on unharmed.
  void ReleaseMemory();
  Status Close();
  const std::string& path() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::kv
