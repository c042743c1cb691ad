#include "provider/drive_interface/callback/callback_table.hpp"

#include "common/log/logger.hpp"
#include "provider/drive_interface/callback/log_entries.hpp"
#include "provider/drive_interface/callback/send.hpp"

namespace zx::skyfold::callback {

namespace cf = platform::cfapi;

namespace {

// Copies the information and the entry's own variant, then posts on this thread: the request
// owns copies of everything the pointers reach before the entry returns.
template <class Param>
std::uint64_t PostingEntry(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  if (info == nullptr || params == nullptr) return cldapi::Failed;
  Param param;
  param.record = cldapi::Mirror<decltype(param.record)>(params);
  sendCallbackRequest(param, cldapi::Mirror<CallBackInfo>(info));
  return cldapi::Success;
}

// The platform's callback form has no result.
template <std::uint64_t (*Entry)(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*)>
void Native(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  (void)Entry(info, params);
}

}  // namespace

std::uint64_t FetchDataCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<FetchDataParam>(info, params);
}
std::uint64_t FetchPlaceholdersCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<FetchPlaceholdersParam>(info, params);
}
std::uint64_t CancelFetchDataCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<CancelFetchDataParam>(info, params);
}
std::uint64_t NotifyOpenCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<NotifyOpenCompletionParam>(info, params);
}
std::uint64_t NotifyCloseCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<NotifyCloseCompletionParam>(info, params);
}
std::uint64_t NotifyDeleteCallBack(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<NotifyDeleteParam>(info, params);
}
std::uint64_t NotifyDeleteCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<NotifyDeleteCompletionParam>(info, params);
}
std::uint64_t NotifyRenameOrMoveCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<NotifyRenameParam>(info, params);
}
std::uint64_t RenameOrMoveCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  return PostingEntry<RenameCompletionParam>(info, params);
}

std::uint64_t NoOpsCancelFetchPlaceholders(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  if (info == nullptr || params == nullptr) return cldapi::Failed;
  constexpr std::string_view kLine = "[Callback] noOps func called: cancel_fetch_placeholders: ";
  auto rc = cbInfoToRequestContext(cldapi::Mirror<CallBackInfo>(info));
  if (!rc) {
    zx::log::Entry().WithError(rc.error()).Error(std::string(kLine) + "failed to get request context");
    return 0;
  }
  zx::log::Entry()
      .WithField("SourcePath", rc->FullPath)
      .WithField("ImagePath", rc->ProcessInfo.ImagePath)
      .WithField("CommandLine", LoggedCommandLine(rc->ProcessInfo))
      .Info(kLine);
  return 0;
}

std::uint64_t NoOpsValidateData(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
  zx::log::Entry().Info("[Callback] noOps func called: validate_data");
  return 0;
}
std::uint64_t NoOpsNotifyDehydrate(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
  zx::log::Entry().Info("[Callback] noOps func called: notify_dehydrate");
  return 0;
}
std::uint64_t NoOpsNotifyDehydrateCompletion(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {
  zx::log::Entry().Info("[Callback] noOps func called: notify_dehydrate_completion");
  return 0;
}
std::uint64_t NoOps(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) { return 0; }

std::vector<cldapi::CbRegistration> InitCbTable() {
  return {
      {cf::CF_CALLBACK_TYPE_FETCH_DATA, &Native<FetchDataCallback>},
      {cf::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, &Native<FetchPlaceholdersCallback>},
      {cf::CF_CALLBACK_TYPE_VALIDATE_DATA, &Native<NoOpsValidateData>},
      {cf::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &Native<CancelFetchDataCallback>},
      {cf::CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, &Native<NoOpsCancelFetchPlaceholders>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, &Native<NotifyOpenCompletionCallback>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, &Native<NotifyCloseCompletionCallback>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, &Native<NoOpsNotifyDehydrate>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, &Native<NoOpsNotifyDehydrateCompletion>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_DELETE, &Native<NotifyDeleteCallBack>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, &Native<NotifyDeleteCompletionCallback>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_RENAME, &Native<NotifyRenameOrMoveCallback>},
      {cf::CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, &Native<RenameOrMoveCompletionCallback>},
      {cf::CF_CALLBACK_TYPE_NONE, &Native<NoOps>},
  };
}

}  // namespace zx::skyfold::callback
