#include "drive/filesync_daemon/asyncjob/job_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::asyncjob {

namespace {

// mkdir -p with mode 0700 for every folder it makes.
Status createPrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (auto st = createPrivateDirs(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno)));
  return {};
}

}  // namespace

Result<std::optional<kv::Bucket>> JobTxn::lookUp(std::string_view bucket) {
  auto b = tx_.GetBucket(bucket);
  if (b) return std::optional<kv::Bucket>(std::move(*b));
  if (b.error().is(kv::kErrBucketNotFound)) return std::optional<kv::Bucket>();
  return fail(b.error());
}

Result<bool> JobTxn::Has(std::string_view bucket, std::string_view key) {
  auto v = Get(bucket, key);
  if (!v) return fail(v.error());
  return v->has_value();
}

Result<std::optional<std::string>> JobTxn::Get(std::string_view bucket, std::string_view key) {
  auto b = lookUp(bucket);
  if (!b) return fail(b.error());
  if (!*b) return std::optional<std::string>();
  auto v = (*b)->Get(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**v));
}

Status JobTxn::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  auto b = tx_.CreateBucketIfNotExists(bucket);
  if (!b) return fail(b.error());
  return b->Put(key, value);
}

Status JobTxn::Delete(std::string_view bucket, std::string_view key) {
  auto b = lookUp(bucket);
  if (!b) return fail(b.error());
  if (!*b) return {};
  return (*b)->Delete(key);
}

Status JobTxn::CreateBucketIfNotExists(std::string_view bucket) {
  auto b = tx_.CreateBucketIfNotExists(bucket);
  if (!b) return fail(b.error());
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> JobTxn::Entries(std::string_view bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  auto b = lookUp(bucket);
  if (!b) return fail(b.error());
  if (!*b) return out;
  auto st = (*b)->ForEach([&](std::string_view k, std::string_view v) -> Status {
    out.emplace_back(k, v);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::unique_ptr<JobStore>> JobStore::Open(const std::string& dir) {
  if (auto st = createPrivateDirs(dir); !st) return fail(st.error());
  auto store = kv::Store::Open((std::filesystem::path(dir) / kJobStoreFileName).string());
  if (!store) return fail(store.error());
  return std::unique_ptr<JobStore>(new JobStore(std::move(*store)));
}

Result<JobTxn> JobStore::newTransaction(bool writable) {
  auto tx = store_->Begin(writable);
  if (!tx) return fail(tx.error());
  return JobTxn(std::move(*tx));
}

Status JobStore::endTransaction(JobTxn& txn, const Status& err, std::string_view userID) {
  const auto log = logging::UserField(userID);
  if (!err) {
    log.WithError(err.error().wrap("transaction failed, rolling back")).Warn("");
    if (auto rb = txn.tx_.Rollback(); !rb) log.Infof("FINISH.ROLLBACK: error {}", rb.error().message());
    return err;
  }
  if (txn.writable()) {
    auto committed = txn.tx_.Commit();
    if (!committed) log.WithError(committed.error().wrap("FINISH.COMMIT: error")).Warn("");
    return committed;
  }
  if (auto rb = txn.tx_.Rollback(); !rb)
    log.WithError(rb.error().wrap("closing readonly transaction error")).Warn("");
  return {};
}

Status JobStore::Close() { return store_->Close(); }

std::string encode(const kv::cbor::Value& record) { return kv::cbor::Encode(record); }

Result<kv::cbor::Value> decode(std::string_view bytes) { return kv::cbor::Decode(bytes); }

}  // namespace zx::asyncjob
