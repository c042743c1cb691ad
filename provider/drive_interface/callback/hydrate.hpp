#pragma once

// Filling files from the drive client's block stream: the fetch-data callback, the one
// hydration per path, the transfer of the blocks into the placeholder, the cancel of a
// running fetch, and the out-of-band hydration of pinned files behind eight slots.

#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>

#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

using usercontext::HydrateJob;

inline constexpr auto kStreamReadTimeout = std::chrono::seconds(300);
// The cause of a hydration that Windows itself cancelled: its request needs no answer.
inline constexpr zx::ErrorKind kErrCancelledByWindows{"cancel fetch data requested"};
inline constexpr std::size_t kHydrateSlots = 8;

// The hydration services of the user's callback handler (in its defaults): fetch data, cancel
// and the out-of-band job handler.
void addHydrationServices(callbackServices& services);

// Counts the request for the out-of-band handler, refuses ignored processes, serves the rest.
void serveFetchDataCallback(UserContext& userContext, const cldapi::FetchDataRequest& request);
zx::Status handleFetchDataCallback(UserContext& userContext, const zx::log::Entry& logEntry,
                                   const cldapi::FetchDataRequest& request);
// No error means handled: filled, cancelled, or filled by another hydration of the path that was
// running. A request that waited on a hydration that was cancelled is cancelled for its cause.
zx::Status hydrate(const std::shared_ptr<HydrateJob>& job, UserContext& userContext);
zx::Status transferDataStream(HydrateJob& job, UserContext& userContext, const zx::log::Entry& logEntry);
zx::Status notifyFailureInTransferData(const cldapi::FetchDataRequest& request);
zx::Status notifyInUse(const cldapi::FetchDataRequest& request);

void ServeCancelFetchDataCallback(UserContext& userContext, const cldapi::CancelFetchDataRequest& request);
zx::Status handleCancelFetchData(const zx::log::Entry& logEntry, const cldapi::CancelFetchDataRequest& request);

using hydrateSlots = std::counting_semaphore<kHydrateSlots>;
// Runs until the user's context ends.
void hydrateJobHandler(UserContext& userContext);
void dispatchHydrateJobs(UserContext& userContext, const zx::log::Entry& logEntry, hydrateSlots& slots,
                         zx::TaskGroup& running);
void handleHydrateOutOfBandJob(const std::shared_ptr<HydrateJob>& job, UserContext& userContext,
                               const zx::log::Entry& logEntry);
zx::Status hydrateOutOfBand(const std::shared_ptr<HydrateJob>& job, UserContext& userContext);
// A job that fills the whole file without a read waiting on it, under the user's context.
std::shared_ptr<HydrateJob> NewOutOfBandHydrateJob(UserContext& userContext, const std::string& fullPath,
                                                   const cldapi::EntryInfoRequest& entryInfo, std::int64_t size,
                                                   std::string trace);

}  // namespace zx::skyfold::callback
