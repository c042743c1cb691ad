#pragma once

// Folder population from the drive client's paged listings: the fetch flow that lists a folder
// page by page and makes its new entries placeholders, the foreground requests of Windows that
// it answers exactly once, and the background population jobs of pinned and rescanned folders.
// One flow runs per folder at a time: every population first moves the folder to
// TransferInProgress by compare-and-set.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/materializer.hpp"
#include "provider/drive_interface/drivetype/browse.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

using usercontext::FetchOutOfBandJob;
using usercontext::OnGoingForegroundFetch;
using usercontext::UserContext;

inline constexpr zx::ErrorKind errFetchFlowCancelled{"fetch flow cancelled"};
// A request that found another request of its folder registered: it is refused, and the
// folder's state belongs to the request that runs.
inline constexpr zx::ErrorKind errForegroundSlotTaken{
    "inviarant broke: two foreground at the same time exists for a path"};
inline constexpr NTSTATUS STATUS_CLOUD_FILE_REQUEST_CANCELED = static_cast<NTSTATUS>(0xC000CF1B);
// ERROR_CLOUD_FILE_REQUEST_CANCELED as an HRESULT.
inline constexpr std::uint32_t kCloudRequestCanceled = 0x8007018E;
inline constexpr auto kBackgroundJobWait = std::chrono::seconds(600);

// errFetchFlowCancelled, joined with the context's cause when it has one.
zx::Error newFetchFlowCancelledError(const zx::Context& ctx);
// The error is, or wraps, the platform's "request cancelled", or names it in its text.
bool isCloudOperationCanceled(const zx::Error& err);
// The id unchanged, or a new random UUID when it is empty.
std::string ensureRequestID(const std::string& requestID);

// One page of a folder listing.
struct browseResultMap;
struct browseResult {
  drivetype::ACLNodeInfo ACLInfo;
  std::vector<drivetype::Entry> Entries;
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes ParentUUID{};
  bool IsViewOnly = false;
  std::uint64_t TotalCount = 0;
  bool IsFinalPage = false;
  std::uint64_t Seq = 0;
  std::uint64_t Subseq = 0;

  // Keys the page by diff key; drops from Entries what is never synchronised or cannot be a
  // child of `folderPath`.
  browseResultMap toMap(const std::string& folderPath, const zx::log::Entry& logEntry);
};

// Refers to the entries of its page, which must outlive it.
struct browseResultMap {
  drivetype::ACLNodeInfo ACLInfo;
  std::map<zx::uuid::Bytes, drivetype::Entry*> Entries;
  std::vector<zx::uuid::Bytes> Order;  // the keys in page order, each once
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes ParentUUID{};
  bool IsViewOnly = false;
};

// One local child of the folder.
struct localFSInfo {
  placeholder::Info Info;
  std::string Path;
  bool IsDir = false;
};
using fsEntriesMap = std::map<zx::uuid::Bytes, localFSInfo>;

// Server entries and local placeholders are matched by this key only, never by name: the entry
// for files and folders, the linked root folder for a link that reaches it, else the link's own
// entry; any other kind has no key.
zx::Result<zx::uuid::Bytes> getKeyForMapDiff(const drivetype::Entry& entry, const zx::log::Entry& logEntry);
zx::Result<zx::uuid::Bytes> getKeyForMapDiff(const cldapi::EntryInfoRequest& entryInfo, const zx::log::Entry& logEntry);

// The flow. Callers record the folder's state from its result.
zx::Status executeFetchFlow(const zx::Context& ctx, const cldapi::EntryInfoRequest& entryInfo,
                            const std::string& folderPath, UserContext& userContext, const std::string& requestID,
                            const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry,
                            MaterializerI& materializer);
zx::Status finishExecuteFetch(const std::string& folderPath, UserContext& userContext, const zx::log::Entry& logEntry,
                              MaterializerI& materializer);
zx::Result<browseResult> getBrowseResult(const zx::Context& ctx, const std::string& fullPath,
                                         const cldapi::EntryInfoRequest& entryInfo, UserContext& userContext,
                                         drivetype::BrowseCursor cursor, int pageSize, const std::string& requestID,
                                         const zx::log::Entry& logEntry);
zx::Result<std::pair<zx::uuid::Bytes, zx::uuid::Bytes>> getCollRootNodeInfo(const drivetype::CollectionResponse& resp);

// What the processing side learnt from the pages.
struct processedListing {
  bool hasWriteAccess = false;
  bool isViewOnly = false;
};
zx::Status onePaginatedPass(const std::string& folderPath, browseResult& page, fsEntriesMap& fsEntries,
                            UserContext& userContext, std::string_view logPrefix, const std::string& trace,
                            const zx::log::Entry& logEntry, MaterializerI& materializer);
fsEntriesMap makeFSEntriesMap(const std::string& folderPath, const std::vector<platform::fs::FileInfo>& fsEntries,
                              const zx::log::Entry& logEntry);
bool shouldSkipServerEntry(const drivetype::Entry& serverEntry, const zx::log::Entry& logEntry);
void handleDirViewOnly(const std::string& folderPath, const std::vector<platform::fs::FileInfo>& fsEntries,
                       UserContext& userContext, const zx::log::Entry& logEntry);

// The foreground: a FETCH_PLACEHOLDERS request of Windows. On failure the flag tells whether
// the request's answer had been claimed.
fetchCallbackResult handleFetchCallback(const cldapi::RequestContext& requestContext, UserContext& userContext,
                                        const std::string& trace, std::string_view logPrefix,
                                        const zx::log::Entry& logEntry, MaterializerI& materializer);
// Classifies the failure, answers Windows where nothing has, records the folder's state; the
// error to report, or none.
zx::Status handleFetchCallbackError(const zx::Error& errCb, bool foregroundAcked, const std::string& folderPath,
                                    const cldapi::CbKeys& cbKeys, UserContext& userContext,
                                    const zx::log::Entry& logEntry, std::string_view logPrefix,
                                    MaterializerI& materializer);
// The empty success answer, unless someone has claimed the request's answer.
zx::Status ackEmptyIfHasNotResponded(const OnGoingForegroundFetch& onGoingForegroundFetch,
                                     const zx::log::Entry& logEntry, MaterializerI& materializer);

enum class fetchErrorLogLevel : int { warning = 0, error = 1 };
struct fetchErrorDecision {
  usercontext::TransferState dirState = usercontext::TransferState::TransferErrored;
  bool notifyCallbackFailure = false;
  bool returnErr = false;
  fetchErrorLogLevel logLevel = fetchErrorLogLevel::warning;
  std::string logMessage;
};
fetchErrorDecision classifyFetchPlaceholderError(const zx::Error& err, bool foregroundAcked);

enum class outcomeOfNotifyCbErr : int { sent = 0, failed = 1, selfCancelled = 2 };
std::pair<outcomeOfNotifyCbErr, zx::Status> notifyPlatforCallbackFailure(const cldapi::CbKeys& cbKeys,
                                                                        const zx::log::Entry& logEntry,
                                                                        MaterializerI& materializer);
void logOutcomeOfNotifyCbErr(outcomeOfNotifyCbErr result, const zx::Status& err, const zx::log::Entry& logEntry,
                             std::string_view logPrefix);

// The background: one handler task per user, at most 16 job runs at once.
void fetchOutOfBandJobHandler(UserContext& userContext, MaterializerI& materializer);
zx::Status fetchOutOfBand(const std::shared_ptr<FetchOutOfBandJob>& job, UserContext& userContext,
                          std::string_view logPrefix, const zx::log::Entry& logEntry, MaterializerI& materializer);

}  // namespace zx::skyfold::callback
