/*
 * Builds the log and subscription requests of the client and turns the answers into log messages
 * or errors. Requests for one collection are signed with its log-viewer key and stop before
 * sending when that key is absent; those spanning collections carry no role signature. Subscribing
 * returns only whether the server accepted it, while the entries themselves arrive later as
 * notifications.
 */
#include "drive/filesync_daemon/csclient/logs.hpp"

#include "drive/filesync_daemon/collection/frame.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using logging::UserField;

namespace {

// `index` bounds the page; 0 asks for the first page and sets no bound.
void fillReadLog(pb::FSRequest_ReadLog& rl, const std::string& startTime, const std::string& endTime,
                 std::uint64_t entries, bool desc, bool notificationsOnly) {
  // Empty times are set as well, so the fields are present in the request even without a time
  // limit. The page bound is left to the callers because it belongs in a different field for each
  // kind of log.
  rl.set_start_time(startTime);
  rl.set_end_time(endTime);
  rl.set_entries(entries);
  rl.set_desc(desc);
  rl.set_notifications_only(notificationsOnly);
}

}  // namespace

Result<pb::FSMessage_Logs> Client::GetAllCollectionLogs(const std::vector<ID>& collectionIDs,
                                                        const std::string& startTime, const std::string& endTime,
                                                        std::uint64_t entries, std::uint64_t index, bool desc,
                                                        bool notificationsOnly) {
  auto req = newClientRequest(*this, pb::READ_LOG);
  for (const auto& id : collectionIDs) req.add_collection_ids(id.str());
  auto* rl = req.mutable_read_log();
  fillReadLog(*rl, startTime, endTime, entries, desc, notificationsOnly);
  // This bound counts in the numbering shared by the collections, unlike to_index below. Setting
  // it to 0 would still make the field present, so it is left out instead.
  if (index != 0) rl->set_to_global_index(index);
  auto answer = CallAndCheckStatus(req, {});
  if (!answer) return fail(answer.error());
  // If the answer holds no logs, mutable_logs creates an empty message, so the caller gets an
  // empty page and not an error.
  return std::move(*answer->mutable_logs());
}

Result<pb::FSMessage_Logs> Client::GetCollectionLogs(const ID& collID,
                                                     const std::optional<collection::PrivateKey>& logViewerKey,
                                                     const std::string& startTime, const std::string& endTime,
                                                     std::uint64_t entries, std::uint64_t index, bool desc,
                                                     bool notificationsOnly) {
  // Without the key the server could only refuse; the request is not sent at all.
  if (!logViewerKey) return fail(ErrLogViewerKeyNil);
  auto req = newClientRequest(*this, pb::READ_LOG);
  req.set_collection_id(collID.str());
  auto* rl = req.mutable_read_log();
  fillReadLog(*rl, startTime, endTime, entries, desc, notificationsOnly);
  // Here the bound is an index within this one collection; a global index from
  // GetAllCollectionLogs must not be passed in.
  if (index != 0) rl->set_to_index(index);
  auto answer = CallAndCheckStatus(req, roleSigner(FSRole::LOG_VIEWER, *logViewerKey));
  if (!answer) return fail(answer.error());
  return std::move(*answer->mutable_logs());
}

// Uses Call and reads the status itself so that UNAUTHORIZED can become ErrUnauthorizedCollAccess,
// which callers can test for. Other failures keep the method, status and request id in their text.
Status Client::SubscribeAll() {
  auto req = newClientRequest(*this, pb::SUBSCRIBE_ALL);
  pb::FSMessage answer = Call(req, {});
  if (collection::AnswerStatus(answer) == pb::OK) return {};
  if (collection::AnswerStatus(answer) == pb::UNAUTHORIZED) return fail(ErrUnauthorizedCollAccess);
  return fail(FormatWSRespErrorWithID(req.method(), collection::AnswerStatus(answer), answer.request_id(), answer.error_message()));
}

Status Client::SubscribeLogs(const ID& collID, const std::optional<collection::PrivateKey>& logViewerKey) {
  if (!logViewerKey) {
    UserField(GetUserID()).WithField("collID", collID.UUID()).Error(kSubscribeLogsKeyNil);
    return fail(std::string(kSubscribeLogsKeyNil));
  }
  auto req = newClientRequest(*this, pb::SUBSCRIBE_LOGS);
  req.set_collection_id(collID.str());
  auto answer = CallAndCheckStatus(req, roleSigner(FSRole::LOG_VIEWER, *logViewerKey));
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace zx::csclient
