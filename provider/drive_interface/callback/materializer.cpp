#include "provider/drive_interface/callback/materializer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/elapsed.hpp"
#include "common/quote.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/check.hpp"
#include "provider/cldapi/execute.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/drivetype/local_update.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/segment.hpp"
#include "provider/telemetry/options.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFreeBlockFailed = "[Callback] Failed to free memory";
constexpr std::string_view kFreeArrayFailed = "[Callback] Failed to free placeholder array memory";
constexpr std::string_view kTwoForegrounds = "inviarant broke: two foreground at the same time exists for a path";

std::string pointerText(const void* p) { return fmt::format("{}", p); }

// Windows refuses records one by one (a name a local item holds, say): the others are made and
// the call reports the first refusal. Such a page counts as done; its refusals are each handled.
bool refusedRecordByRecord(std::span<const cldapi::CreatePlaceHolderInfo> infos) {
  return std::any_of(infos.begin(), infos.end(), [](const auto& info) { return info.Result != 0; });
}

// The local item at the name is not the server's entry: as its own create, it meets the name's
// conflict, which keeps the newer content under the server's entry and the older beside the root.
void handleNameTakenLocally(usercontext::UserContext& userContext, const std::string& fullPath,
                            const std::string& trace, const zx::log::Entry& logEntry) {
  logEntry.Warn("[Callback] a local item holds the name, handling it as a name conflict");
  watcher::Event event{.Path = fullPath, .Action = watcher::Op::Create, .IsOfInterest = true,
                       .Trace = trace + "-name_taken"};
  (void)userContext.ManualInjectChan.send(std::vector<watcher::Event>{std::move(event)}, userContext.Ctx);
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

zx::Status Materializer::TransferPlaceholders(const cldapi::CbKeys& keys, std::span<cldapi::CreatePlaceHolderInfo> infos,
                                              std::int64_t placeholderTotalCount, std::uint32_t entriesProcessed,
                                              NTSTATUS completionStatus, const zx::log::Entry& logEntry) {
  const bool disableOnDemand = completionStatus == STATUS_SUCCESS;
  cldapi::OpParamTransferPlaceholders params;
  params.Flags = disableOnDemand ? cf::CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION : 0;
  params.CompletionStatus = completionStatus;
  params.PlaceholderTotalCount = placeholderTotalCount;
  params.PlaceholderArray = infos.empty() ? nullptr : infos.data();
  params.PlaceholderCount = static_cast<std::uint32_t>(infos.size());
  params.EntriesProcessed = entriesProcessed;
  auto done =
      cldapi::CfExecuteTransferPlaceholder(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, keys), params);
  if (!done && !refusedRecordByRecord(infos)) return zx::fail(done.error().wrap("CfExecuteTransferPlaceholder failed"));
  logEntry.WithField("placeholderTotalCount", placeholderTotalCount)
      .WithField("placeholderCount", params.PlaceholderCount)
      .WithField("entriesProcessed", entriesProcessed)
      .WithField("completionStatus", fmt::format("{:#x}", static_cast<std::uint32_t>(completionStatus)))
      .WithField("implore_disableOnDemandPopulation", disableOnDemand)
      .Info("[TRANSFER] page done");
  return {};
}

zx::Status Materializer::CreatePlaceholders(const std::string& folderPath,
                                            std::span<cldapi::CreatePlaceHolderInfo> infos,
                                            const zx::log::Entry& logEntry) {
  auto created = cldapi::CreatePlaceholders(folderPath, infos.empty() ? nullptr : infos.data(),
                                            static_cast<std::uint32_t>(infos.size()), cf::CF_CREATE_FLAG_NONE, logEntry);
  if (!created && !refusedRecordByRecord(infos)) return zx::fail(created.error().wrap("failed to create placeholders"));
  return {};
}

zx::Status Materializer::DisablePopulationOnDemand(const std::string& folderPath) {
  if (auto done = placeholder::DisablePopulationOnDemandFromPath(folderPath); !done) {
    return zx::fail(done.error().wrap("failed to disable population on demand"));
  }
  return {};
}

void placeholderTransferArray::Cleanup() {
  heapPointers.clear();
  placeholderArrayPtr.reset();
  items = {};
}

zx::Status materialize(const std::string& folderPath, const zx::uuid::Bytes& collUUID,
                       const zx::uuid::Bytes& parentUUID, const std::vector<drivetype::Entry>& newServerEntries,
                       usercontext::UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry,
                       MaterializerI& materializer) {
  auto foreground = userContext.LoadOnGoingForegroundFetch(folderPath);
  bool unclaimed = false;
  if (foreground && foreground->HasHandedOffToBackground->compare_exchange_strong(unclaimed, true)) {
    auto answered = transferNewPlaceholders(newServerEntries, collUUID, parentUUID, folderPath, userContext,
                                            *foreground, trace, logEntry, materializer);
    if (!answered) foreground->HasHandedOffToBackground->store(false);
    return answered;
  }
  return createNewPlaceholdersOutOfBand(newServerEntries, collUUID, parentUUID, folderPath, userContext, trace,
                                        logEntry, materializer);
}

zx::Status transferNewPlaceholders(const std::vector<drivetype::Entry>& entries, const zx::uuid::Bytes& collUUID,
                                   const zx::uuid::Bytes& parentUUID, const std::string& folderPath,
                                   usercontext::UserContext& userContext,
                                   const usercontext::OnGoingForegroundFetch& onGoingForegroundFetch,
                                   const std::string& trace, const zx::log::Entry& logEntry,
                                   MaterializerI& materializer) {
  bool unclaimed = false;
  if (!onGoingForegroundFetch.ForegroundAckClaimed->compare_exchange_strong(unclaimed, true)) {
    return zx::fail(std::string(kTwoForegrounds));
  }
  const auto start = Clock::now();
  std::optional<placeholderTransferArray> arr;
  if (!entries.empty()) {
    auto built = buildTransferArray(entries, collUUID, parentUUID, logEntry);
    if (!built) {
      onGoingForegroundFetch.ForegroundAckClaimed->store(false);
      return zx::fail(built.error().wrap("transferNewPlaceholders buildTransferArray failed"));
    }
    arr.emplace(std::move(*built));
  }
  const std::span<cldapi::CreatePlaceHolderInfo> items = arr ? arr->items : std::span<cldapi::CreatePlaceHolderInfo>{};
  const auto count = static_cast<std::int64_t>(items.size());
  if (auto sent = materializer.TransferPlaceholders(onGoingForegroundFetch.CbKeys, items, count, 0, STATUS_SUCCESS,
                                                    logEntry);
      !sent) {
    onGoingForegroundFetch.ForegroundAckClaimed->store(false);
    return zx::fail(sent.error().wrap("transferNewPlaceholders TransferPlaceholders failed"));
  }
  logEntry.WithField("elapsed", zx::MillisSince(start)).Trace("[Callback] CfExecuteTransferPlaceholder done");
  if (arr) logTransferPlaceholderResults(folderPath, *arr, userContext, trace, logEntry);
  return {};
}

zx::Status createNewPlaceholdersOutOfBand(const std::vector<drivetype::Entry>& entries,
                                          const zx::uuid::Bytes& collUUID, const zx::uuid::Bytes& parentUUID,
                                          const std::string& folderPath, usercontext::UserContext& userContext,
                                          const std::string& trace, const zx::log::Entry& logEntry,
                                          MaterializerI& materializer) {
  if (entries.empty()) return {};
  const auto start = Clock::now();
  auto arr = buildTransferArray(entries, collUUID, parentUUID, logEntry);
  if (!arr) return zx::fail(arr.error().wrap("createNewPlaceholdersOutOfBand buildTransferArray failed"));
  if (auto created = materializer.CreatePlaceholders(folderPath, arr->items, logEntry); !created) {
    return zx::fail(created.error().wrap("failed to create placeholders out of band"));
  }
  if (auto foreground = userContext.LoadOnGoingForegroundFetch(folderPath)) foreground->HasCreatedOutOfBand->store(true);
  logEntry.WithField("elapsed", zx::MillisSince(start)).Trace("[FetchOutOfBand] CfCreatePlaceholders done");
  logTransferPlaceholderResults(folderPath, *arr, userContext, trace, logEntry);
  return {};
}

zx::Result<placeholderTransferArray> buildTransferArray(const std::vector<drivetype::Entry>& entries,
                                                        const zx::uuid::Bytes& collUUID,
                                                        const zx::uuid::Bytes& parentUUID,
                                                        const zx::log::Entry& logEntry) {
  const auto start = Clock::now();
  // Per-entry records are made only when someone reads them: a page has thousands of entries.
  const bool traced = logEntry.Enabled(zx::log::Level::Trace);
  placeholderTransferArray arr;
  auto records = cldapi::HeapBlock::Take(entries.size() * sizeof(cldapi::CreatePlaceHolderInfo), logEntry,
                                         kFreeArrayFailed);
  if (!records) return zx::fail(records.error().wrap("failed to allocate memory for placeholder array"));
  arr.items = {static_cast<cldapi::CreatePlaceHolderInfo*>(records->data()), entries.size()};
  logEntry.WithField("placeholderArrMemPtr", pointerText(records->data())).Trace("[build_transfer_array] ");
  arr.placeholderArrayPtr.emplace(std::move(*records));
  arr.heapPointers.reserve(2 * entries.size());

  // Any failure returns before the array is handed out: its blocks go with it.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto prepared = processEntryForTransfer(entries[i], collUUID, parentUUID);
    if (!prepared) return zx::fail(prepared.error());
    auto name = cldapi::HeapBlock::Take(static_cast<std::size_t>(prepared->fileNameSize), logEntry, kFreeBlockFailed);
    if (!name) return zx::fail(name.error().wrap("failed to allocate memory for relative file name"));
    arr.heapPointers.push_back(std::move(*name));
    auto id = cldapi::HeapBlock::Take(prepared->fileIdentity.size(), logEntry, kFreeBlockFailed);
    if (!id) return zx::fail(id.error().wrap("failed to allocate memory for file identity"));
    arr.heapPointers.push_back(std::move(*id));
    const auto& nameBlock = arr.heapPointers[arr.heapPointers.size() - 2];
    const auto& idBlock = arr.heapPointers.back();
    if (traced) {
      logEntry.WithField("fileNamePtr", pointerText(nameBlock.data()))
          .WithField("fileIdentityPtr", pointerText(idBlock.data()))
          .Trace("[build_transfer_array] ");
    }
    // The name's own terminating zero is copied with it.
    std::u16string_view nameUnits(prepared->relativeName.data(), prepared->relativeName.size() - 1);
    if (auto copied = cldapi::CopyToHeapForPlaceholderInfo(idBlock.bytes(), prepared->fileIdentity, nameBlock.units(),
                                                           nameUnits);
        !copied) {
      return zx::fail(copied.error().wrap("failed to copy data to heap for placeholder info"));
    }
    const bool isFile = entries[i].Type == "FILE";
    arr.items[i] = cldapi::FillCreatePlaceholderInfo(
        static_cast<const cldapi::WCHAR*>(nameBlock.data()), prepared->lastLocalFSUpdate, prepared->fileSize,
        isFile ? win32::FILE_ATTRIBUTE_NORMAL : win32::FILE_ATTRIBUTE_DIRECTORY, cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC,
        idBlock.data(), static_cast<std::uint32_t>(prepared->fileIdentityLength));
  }
  logEntry.WithField("elapsed", zx::MillisSince(start)).Trace("[build_transfer_array] build placeholder array done");
  return arr;
}

zx::Result<entryForTransfer> processEntryForTransfer(const drivetype::Entry& entry, const zx::uuid::Bytes& collUUID,
                                                     const zx::uuid::Bytes& parentUUID) {
  auto modified = drivetype::GetLastLocalFsUpdate(entry.LastModificationDate, entry.Name);
  if (!modified) return zx::fail(modified.error().wrap("failed to get last modification time"));
  const std::chrono::system_clock::time_point lastLocalFSUpdate = *modified;
  auto identity = marshalIdentityFromEntry(entry, lastLocalFSUpdate, collUUID, parentUUID);
  if (!identity) return zx::fail(identity.error());
  std::optional<std::u16string> name;
  if (entry.Name.find('\0') == std::string::npos) name = cldapi::WithNul(entry.Name);
  if (!name) {
    return zx::fail(zx::Error("invalid name " + zx::quote(entry.Name)).wrap("failed to convert filename to utf16"));
  }
  if (name->size() <= 1) return zx::fail("empty relative file name");
  entryForTransfer prepared;
  prepared.fileIdentityLength = static_cast<int>(identity->size());
  prepared.fileIdentity = std::move(*identity);
  prepared.fileNameSize = static_cast<int>(name->size() * sizeof(char16_t));
  prepared.relativeName = std::move(*name);
  prepared.lastLocalFSUpdate = lastLocalFSUpdate;
  prepared.fileSize = static_cast<std::int64_t>(entry.Size);
  return prepared;
}

zx::Result<std::vector<std::uint8_t>> marshalIdentityFromEntry(const drivetype::Entry& entry,
                                                               std::chrono::system_clock::time_point lastLocalFSUpdate,
                                                               const zx::uuid::Bytes& collUUID,
                                                               const zx::uuid::Bytes& parentUUID) {
  auto entryUUID = drivetype::ToUUID(entry.ID, "failed to parse entry UUID");
  if (!entryUUID) return zx::fail(entryUUID.error());
  auto link = drivetype::GetLinkInfoFromEntry(entry);
  if (!link) return zx::fail(link.error().wrap("failed to get link info from entry"));
  auto maintainer = drivetype::ToUUID(entry.MaintainerID, "failed to parse maintainer UUID");
  if (!maintainer) return zx::fail(maintainer.error());
  cldapi::EntryInfoRequest info;
  info.DriveFSType = entry.Type;
  info.Info.CollUUID = collUUID;
  info.Info.ParentUUID = parentUUID;
  info.Info.EntryUUID = *entryUUID;
  info.Info.MaintainerUUID = *maintainer;
  info.Info.LinkedCollUUID = link->first;
  info.Info.RootDirUUID = link->second;
  info.Info.LastLocalFSUpdate = lastLocalFSUpdate;
  info.Info.Version.assign(entry.Version.begin(), entry.Version.end());
  info.Info.HasBeenCreatedOnServer = "1";
  auto bytes = identity::Marshal(info);
  if (!bytes) return zx::fail(bytes.error().wrap(fmt::format("failed to marshal file identity for entry {}", entry.Name)));
  return bytes;
}

void logTransferPlaceholderResults(const std::string& folderPath, const placeholderTransferArray& placeholderArr,
                                   usercontext::UserContext& userContext, const std::string& trace,
                                   const zx::log::Entry& logEntry) {
  const bool traced = logEntry.Enabled(zx::log::Level::Trace);
  for (const auto& record : placeholderArr.items) {
    if (record.Result == 0 && !traced) continue;
    std::u16string_view wide(record.RelativeFileName != nullptr ? record.RelativeFileName : u"");
    const std::string fileName = platform::win32::FromWide(wide).value_or("");
    // The names were checked as they came from the server; this join cannot leave the folder.
    const std::string fullPath = osutil::JoinServerName(folderPath, fileName).value_or(folderPath);
    auto log = logEntry.WithField("fileName", fileName).WithField("fullPath", fullPath);
    if (record.Result != 0) {
      const zx::Error err = formatHResultError(record.Result);
      log.WithField("errString", err.message()).Error("[Callback] placeholder transfer failed");
      userContext.Telemetry->RecordCallbackEvent("POST_TRANSFER_PLACEHOLDER", 0, userContext.UserInfo->UserID,
                                                 fullPath, trace, {telemetry::WithError(std::optional(err))});
      if (record.Result == static_cast<std::int32_t>(win32::HRESULT_FROM_WIN32(win32::ERROR_ALREADY_EXISTS))) {
        handleNameTakenLocally(userContext, fullPath, trace, log);
      }
    } else {
      log.Trace("[Callback] placeholder transfer success");
    }
  }
}

zx::Error formatHResultError(std::int32_t result) {
  const auto code = static_cast<std::uint32_t>(result);
  const std::string message = cldapi::PlatformMessage(code);
  const std::string_view text = trimmed(message);
  if (!text.empty() && !text.starts_with("winapi error #")) {
    return zx::Error(fmt::format("HRESULT 0x{:08x}: {}", code, text));
  }
  return zx::Error(fmt::format("HRESULT 0x{:08x}", code));
}

}  // namespace zx::skyfold::callback
