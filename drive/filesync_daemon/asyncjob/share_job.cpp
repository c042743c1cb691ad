/*
 * Keeps each pending share in two places under one key, a job in jobs_ and a CBOR record in the
 * bucket, and takes it from request to outcome. Tracking writes the record and registers the job;
 * a run calls the body with a fresh server client and reports the result; success, giving up and
 * cancelling remove both. After a restart the records are decoded back into jobs. Whatever changes
 * here must keep key, record and job in step.
 */
#include "drive/filesync_daemon/asyncjob/share_job.hpp"

#include <cmath>

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/job_store.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"

namespace zx::asyncjob {

namespace pb = ::filesync_daemon;

namespace {

constexpr JobType kShare = pb::AsyncJob_Type_SHARE;

// Roles are stored as numbers, so renaming a role leaves old records readable, while renumbering
// one would change their meaning.
kv::cbor::Value roleNumbers(const collection::FSRoles& roles) {
  kv::cbor::Value list = kv::cbor::Value::array();
  for (auto r : roles) list.push_back(static_cast<std::int64_t>(r));
  return list;
}

// A list of integers read as roles; anything else in it fails the record.
collection::FSRoles rolesOf(kv::cbor::Reader& r, std::string_view field, const kv::cbor::Value* list) {
  collection::FSRoles roles;
  // A null list gives no roles and records no failure here.
  if (!list) return roles;
  if (!list->is_array()) {
    r.Fail(field, "not a list");
    return roles;
  }
  for (const auto& n : *list) {
    if (!n.is_number_integer()) {
      r.Fail(field, "not a list of roles");
      // The roles read so far are dropped, so a failed list never comes back half filled.
      return {};
    }
    // The number is taken as it stands, without a check that the enum lists it.
    roles.push_back(static_cast<collection::FSRole>(n.get<std::int64_t>()));
  }
  return roles;
}

std::vector<std::string> textsOf(kv::cbor::Reader& r, std::string_view field, const kv::cbor::Value* list) {
  std::vector<std::string> out;
  if (!list) return out;
  if (!list->is_array()) {
    r.Fail(field, "not a list");
    return out;
  }
  for (const auto& t : *list) {
    if (!t.is_string()) {
      r.Fail(field, "not a list of texts");
      return {};
    }
    out.push_back(t.get<std::string>());
  }
  return out;
}

// The field names must match those in decodeShareJobVal, which reads the record back after a
// restart. Ids go in as raw bytes, not in their text form.
std::string encodeShareJobVal(const shareJobVal& v) {
  kv::cbor::Value bySharee = kv::cbor::Value::object();
  for (const auto& [sharee, roles] : v.RolesBySharee) bySharee[sharee] = roleNumbers(roles);
  kv::cbor::Value rec = kv::cbor::Value::object();
  rec["RequestID"] = v.RequestID;
  rec["CollID"] = kv::cbor::Bytes(v.CollID.view());
  rec["NodeID"] = kv::cbor::Bytes(v.NodeID.view());
  rec["NodeName"] = v.NodeName;
  rec["Roles"] = roleNumbers(v.Roles);
  rec["Sharees"] = v.Sharees;
  rec["RolesBySharee"] = std::move(bySharee);
  rec["Expiration"] = v.Expiration;
  return encode(rec);
}

Result<shareJobVal> decodeShareJobVal(std::string_view bytes) {
  auto record = decode(bytes);
  if (!record) return fail(record.error());
  // The reader collects failures while the fields are read one after another; its status is asked
  // once at the end, and until then v may be only partly filled.
  kv::cbor::Reader r(*record, "shareJobVal");
  shareJobVal v;
  v.RequestID = r.Text("RequestID");
  r.Bytes("CollID", v.CollID.data(), v.CollID.size());
  r.Bytes("NodeID", v.NodeID.data(), v.NodeID.size());
  v.NodeName = r.Text("NodeName");
  v.Roles = rolesOf(r, "Roles", r.Field("Roles"));
  v.Sharees = textsOf(r, "Sharees", r.Field("Sharees"));
  if (const auto* bySharee = r.Field("RolesBySharee")) {
    if (bySharee->is_object()) {
      for (const auto& [sharee, roles] : bySharee->items()) v.RolesBySharee[sharee] = rolesOf(r, "RolesBySharee", &roles);
    } else {
      r.Fail("RolesBySharee", "not a map");
    }
  }
  v.Expiration = r.Text("Expiration");
  if (auto st = r.status(); !st) return fail(st.error());
  return v;
}

}  // namespace

// The base64url alphabet has no '*', so the separator cannot occur inside an id. A 16-byte id
// takes 24 characters with padding, hence 24 + 1 + 24 = 49.
std::string newSharingJobKey(const ID& collID, const ID& nodeID) {
  return collID.URLEncode() + "*" + nodeID.URLEncode();
}

Result<std::pair<ID, ID>> getSharingJobID(std::string_view key) {
  const auto star = key.find('*');
  // Exactly one star is accepted: "a" has none and "a*b*c" has a second one after the first, so
  // both are refused before any decoding.
  if (star == std::string_view::npos || key.find('*', star + 1) != std::string_view::npos)
    return fail(fmt::format("corrupted key: {}", key));
  auto collID = collection::Base64URLIDToID(key.substr(0, star));
  if (!collID) return fail(collID.error());
  auto nodeID = collection::Base64URLIDToID(key.substr(star + 1));
  if (!nodeID) return fail(nodeID.error());
  return std::pair{*collID, *nodeID};
}

void to_json(nlohmann::json& j, const PendingShare& p) {
  j = {{"coll_id", p.CollID},         {"node_id", p.NodeID},       {"node_name", p.NodeName},
       {"permission", p.Permission}, {"sharees", p.Sharees},      {"expiration", p.Expiration},
       {"percentage", p.Percentage}};
}

shareJob::shareJob(shareJobVal val, ShareACLNodesFunc body, util::Backoff retryTime, std::uint32_t maxRetry,
                   std::string userID, const Context& parentCtx)
    : jobBase(kShare, val.RequestID, std::move(userID), "", std::move(retryTime), maxRetry, parentCtx),
      val_(std::move(val)),
      body_(std::move(body)),
      bar_(std::make_shared<SilentProgress>()) {}

logging::Entry shareJob::LogEntry() const {
  return logging::UserField(UserID())
      .WithField("collID", val_.CollID.UUID())
      .WithField("nodeID", val_.NodeID.UUID())
      .WithField("requestID", RequestID())
      .WithField("retry", RetryCount());
}

std::shared_ptr<SilentProgress> shareJob::Bar() const { return bar_.load(); }

// The counter is replaced, not cleared: a listing or a run that already holds the old one through
// its shared_ptr can go on using it.
void shareJob::onReset() { bar_.store(std::make_shared<SilentProgress>()); }

zx::Status AsyncJobManager::TrackSharingJob(const ID& collID, const ID& nodeID, const std::string& nodeName,
                                            const collection::FSRoles& roles, const std::vector<std::string>& sharees,
                                            const ShareeRoles& rolesBySharee, const std::string& expiration,
                                            ShareACLNodesFunc shareACLNodesFunc, const std::string& requestID,
                                            util::Backoff retryTime) {
  const std::string key = newSharingJobKey(collID, nodeID);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  auto stored = txn->Has(kSharePendingBucket, key);
  if (!stored) return db_->endTransaction(*txn, fail(stored.error()), userID_);
  // Refused only when both the record and a job in memory exist. A record without a job, such as
  // one left from an earlier run, is overwritten by the Put below.
  if (*stored && jobs_.Get({kShare, key})) {
    (void)db_->endTransaction(*txn, {}, userID_);
    return fail(fmt::format("sharing for nodeName={}, nodeID={}, collID={} is already in progress", nodeName,
                            nodeID.UUID(), collID.UUID()));
  }
  shareJobVal val{requestID, collID, nodeID, nodeName, roles, sharees, rolesBySharee, expiration};
  // The record is encoded before val is moved into the job. On failure the transaction is ended
  // with the error and no job is created.
  if (auto st = txn->Put(kSharePendingBucket, key, encodeShareJobVal(val)); !st)
    return db_->endTransaction(*txn, st, userID_);
  auto job = std::make_shared<shareJob>(std::move(val), std::move(shareACLNodesFunc), std::move(retryTime),
                                        static_cast<std::uint32_t>(config_.MaxJobRetries), userID_, ctx_);
  // The transaction is still open here; it is handed on together with the job.
  return trackCommitted({kShare, key}, std::move(job), *txn);
}

zx::Status AsyncJobManager::LoadPendingShareJobs(ShareACLNodesFunc shareFunc) {
  return loadPending(kSharePendingBucket, kShare, [&](const std::string& key, const std::string& value) -> Result<JobPtr> {
    auto ids = getSharingJobID(key);
    if (!ids) return fail(ids.error());
    auto val = decodeShareJobVal(value);
    if (!val) return fail(val.error());
    // The record carries its own ids, so one stored under another share's key is detected here
    // instead of being run for the wrong node.
    if (ids->first != val->CollID || ids->second != val->NodeID) return fail("corrupted share job in the db");
    // shareFunc is copied, not moved, because the same function serves each record of the load.
    // The job starts with a new back-off, as the record holds no retry state.
    return std::make_shared<shareJob>(std::move(*val), shareFunc, newJobBackoff(),
                                      static_cast<std::uint32_t>(config_.MaxJobRetries), userID_, ctx_);
  });
}

void AsyncJobManager::runShareJob(const std::shared_ptr<shareJob>& job) {
  job->LogEntry().Info("Proceessing a share job");
  job->SetStatus(pb::AsyncJob_Status_IN_PROGRESS);
  const shareJobVal& v = job->Val();
  // With no factory set, the run takes the same path as a factory that failed.
  auto ws = newWSFunc_ ? newWSFunc_() : Result<std::shared_ptr<csclient::CSClientI>>(fail("no server client"));
  if (!ws) {
    // Not an attempt: the share never started, so only the back-off grows.
    job->SetErr(ws.error());
    // This path returns before retryOrGiveUp, so the retry limit does not apply: with a limit of 1
    // the job still comes back after each wait until a client can be made.
    queueAsyncJobNotification(*job, pb::AsyncJob_Status_FAILED);
    job->SetStatus(pb::AsyncJob_Status_QUEUED);
    requeueJob(job);
    return;
  }
  // The local pointer keeps this attempt's counter alive for the body even if a reset puts a new
  // one in the job.
  auto bar = job->Bar();
  zx::Status result =
      job->Body()(job->Ctx(), *bar, **ws, v.CollID, v.NodeID, v.NodeName, v.Sharees, v.Roles, v.RolesBySharee,
                  v.Expiration);
  (*ws)->Stop();
  if (result) {
    // v refers into the job, so the job must outlive its removal from jobs_ in the next step; the
    // caller's shared_ptr sees to that.
    queueAsyncJobNotification(*job, pb::AsyncJob_Status_COMPLETED);
    (void)deleteShareJob(v.CollID, v.NodeID);
    return;
  }
  job->SetErr(result.error());
  // An attempt without a verdict, such as one ended by a stop, is neither reported nor deleted
  // here; its record stays for the next load.
  if (endedWithoutVerdict(*job)) return;
  // The deletion is passed as a callback, since only retryOrGiveUp decides whether this failure
  // was the last one.
  retryOrGiveUp(job, [&] { (void)deleteShareJob(v.CollID, v.NodeID); });
}

zx::Status AsyncJobManager::deleteShareJob(const ID& collID, const ID& nodeID) {
  const std::string key = newSharingJobKey(collID, nodeID);
  jobs_.Remove({kShare, key});
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  return db_->endTransaction(*txn, txn->Delete(kSharePendingBucket, key), userID_);
}

zx::Status AsyncJobManager::CancelAShareJob(const ID& collID, const ID& nodeID) {
  const std::string key = newSharingJobKey(collID, nodeID);
  auto txn = db_->newTransaction(true);
  if (!txn) return fail(txn.error());
  // The transaction is opened first, so a failure to open it leaves the job tracked and running.
  // An unknown key gives a null pointer and takes the warning branch.
  if (auto job = std::dynamic_pointer_cast<shareJob>(jobs_.Remove({kShare, key}))) {
    job->Cancel();
  } else {
    userLog()
        .WithField("collID", collID.UUID())
        .WithField("nodeID", nodeID.UUID())
        .Warn("share job not found");
  }
  // The delete is issued even when no job was found, so a record without a job is removed as well.
  return db_->endTransaction(*txn, txn->Delete(kSharePendingBucket, key), userID_);
}

Result<std::vector<PendingShare>> AsyncJobManager::ListPendingShareJobs() const {
  std::vector<PendingShare> out;
  for (const auto& [key, job] : jobs_.Snapshot()) {
    if (key.kind != kShare) continue;
    auto share = std::dynamic_pointer_cast<shareJob>(job);
    if (!share) continue;
    const shareJobVal& v = share->Val();
    // The record is const and shared with the running job, so the permission mapping is given a
    // copy of the roles.
    collection::FSRoles roles = v.Roles;
    const double fraction = share->Bar()->Fraction();
    // One step of 4 lists as 0.25. A maximum of 0 makes the fraction NaN or infinite, and both are
    // listed as 0.
    out.push_back(PendingShare{v.CollID.URLEncode(), v.NodeID.URLEncode(), v.NodeName,
                               collection::RolesToUserFriendlyPermission(roles, userID_), v.Sharees,
                               v.Expiration, std::isfinite(fraction) ? fraction : 0.0});
  }
  return out;
}

}  // namespace zx::asyncjob
