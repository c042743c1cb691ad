#pragma once

// Deletes in the sync root: each is allowed or refused at once and acknowledged; an allowed
// delete of a real item is collected for half a second, recorded as pending under its parent
// folder (which is not in sync meanwhile) and sent to the drive client, a folder's delete
// covering its subtree. A delete that failed stays pending and is sent again with every later
// batch, when its folder is listed and after a reconnect.

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/requests.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

using platform::cfapi::NTSTATUS;
using usercontext::PendingDeletes;

inline constexpr std::size_t kDeleteBatchChanSize = 1024;
inline constexpr std::string_view kDeleteHandlerPrefix = "[DELETE_HANDLER] ";

// The delete handling of the user's callback handler: the delete callback and the delete task.
void addDeleteServices(callbackServices& services);

zx::Status handleANotifyDelete(const cldapi::RequestContext& requestContext, UserContext& userContext,
                               zx::Channel<cldapi::RequestContext>& toDeleteDebouncer);
NTSTATUS processDeleteCallback(const cldapi::RequestContext& requestContext, const UserContext& userContext,
                               bool isTempFile, const zx::log::Entry& logEntry);
// A folder whose subtree still has a delete waiting for the drive client cannot go itself.
bool hasPendingDeleteUnder(const std::string& requestPath, const UserContext& userContext, const std::string& trace);

// Returns when `ctx` ends.
void deleteHandler(const zx::Context& ctx, zx::Channel<cldapi::RequestContext>& todeleteDebouncer,
                   UserContext& userContext);
void processDebouncedDelete(const std::vector<cldapi::RequestContext>& requestContexts, UserContext& userContext,
                            const zx::log::Entry& logEntry);
void parseAndPutInPendingDeletes(const std::vector<cldapi::RequestContext>& requestContexts,
                                 UserContext& userContext, const zx::log::Entry& logEntry);
// Adds a batch's deletes of one parent to its pending set; the first to be pending marks the parent
// not in sync.
zx::Status trackPendingChildDelete(std::span<const cldapi::RequestContext* const> requestContexts,
                                   UserContext& userContext, const std::string& parentPath,
                                   const zx::log::Entry& logEntry);

// A turn at sending pending deletes: DeleteHandlerMutex held and DeleteHandlerInProgress set,
// both given back on every way out.
class deleteHandlerTurn {
 public:
  explicit deleteHandlerTurn(UserContext& userContext)
      : userContext_(userContext), lock_(*userContext.DeleteHandlerMutex) {
    userContext_.DeleteHandlerInProgress = true;
  }
  ~deleteHandlerTurn() { userContext_.DeleteHandlerInProgress = false; }
  deleteHandlerTurn(const deleteHandlerTurn&) = delete;
  deleteHandlerTurn& operator=(const deleteHandlerTurn&) = delete;

 private:
  UserContext& userContext_;
  std::lock_guard<std::mutex> lock_;
};

// Sending. The callers hold DeleteHandlerMutex (the retry after a reconnect, with the prefix
// "[RECONNECT] ", too), except the two that take it themselves: callPendingDeletesUnderPath
// (the fetch flow's retry before it lists the folder) and markInSyncIfNoPendingDeletesUnder
// (the folder step after the listing).
void CallPendingDeletesAll(UserContext& userContext, std::string_view logPrefix, const zx::log::Entry& logEntry);
zx::Status callPendingDeletesUnderPath(UserContext& userContext, const std::string& parentPath,
                                       std::string_view logPrefix, const zx::log::Entry& logEntry);

struct callPendingDeletesOptions {
  bool markInSyncIfNoPendingDeletes = false;
};
using callPendingDeletesOption = std::function<void(callPendingDeletesOptions&)>;
callPendingDeletesOption WithMarkInSyncIfNoPendingDeletes();

zx::Status callPendingDeletes(PendingDeletes& pendingDeletes, UserContext& userContext, const std::string& parentPath,
                              std::string_view logPrefix, const zx::log::Entry& logEntry,
                              const std::vector<callPendingDeletesOption>& options = {});
// Removes the item from `pendingDeletes` when the drive client no longer needs it.
void remoteDelete(const cldapi::RequestContext& requestContext, PendingDeletes& pendingDeletes,
                  UserContext& userContext, std::string_view logPrefix, const zx::log::Entry& logEntry);
zx::Status markInSyncIfNoPendingDeletes(const PendingDeletes& pendingDeletes, UserContext& userContext,
                                        const std::string& parentPath, std::string_view logPrefix,
                                        const zx::log::Entry& logEntry);
zx::Status markInSyncIfNoPendingDeletesUnder(UserContext& userContext, const std::string& parentPath,
                                             std::string_view logPrefix, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback
