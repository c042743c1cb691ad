#include "provider/drive_interface/callback/send.hpp"

#include <typeinfo>

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "provider/drive_interface/callback/answers.hpp"

namespace zx::skyfold::callback {

namespace {

// Windows asks for bytes of the file it describes: a range outside the file is nobody's read,
// and every size derived from it later (block tracking, the length check) would be the caller's.
zx::Status checkFetchRange(const cldapi::FetchDataPayload& d, std::int64_t fileSize) {
  if (d.RequiredFileOffset < 0 || d.RequiredLength < 0 || d.RequiredFileOffset > fileSize ||
      d.RequiredLength > fileSize - d.RequiredFileOffset)
    return zx::fail(fmt::format("fetch of {} bytes at offset {} lies outside the file's {} bytes", d.RequiredLength,
                                d.RequiredFileOffset, fileSize));
  return {};
}

template <class R>
zx::Status Post(const RequestContext& rc, R request) {
  static_cast<RequestContext&>(request) = rc;
  return rc.CbContext->Post(std::move(request));
}

}  // namespace

zx::Status buildAndSendRequest(const cbParamI& param, const CallBackInfo& info, const RequestContext& rc) {
  if (auto* p = dynamic_cast<const FetchDataParam*>(&param)) {
    const auto& d = p->record.FetchDataPayload;
    if (auto inside = checkFetchRange(d, info.FileSize); !inside) return inside;
    cldapi::FetchDataRequest r;
    r.Flag = d.Flag;
    r.RequiredFileOffset = d.RequiredFileOffset;
    r.RequiredLength = d.RequiredLength;
    r.OptionalFileOffset = d.OptionalFileOffset;
    r.OptionalLength = d.OptionalLength;
    r.LastDehydrationTime = d.LastDehydrationTime;
    r.LastDehydrationReason = d.LastDehydrationReason;
    return Post(rc, std::move(r));
  }
  if (dynamic_cast<const CancelFetchDataParam*>(&param)) return Post(rc, cldapi::CancelFetchDataRequest{});
  if (dynamic_cast<const FetchPlaceholdersParam*>(&param)) return Post(rc, cldapi::FetchPlaceholderRequest{});
  if (dynamic_cast<const NotifyDeleteParam*>(&param)) return Post(rc, cldapi::NotifyDeleteRequest{});
  if (dynamic_cast<const NotifyDeleteCompletionParam*>(&param)) return Post(rc, cldapi::NotifyDeleteCompletion{});
  if (auto* p = dynamic_cast<const NotifyRenameParam*>(&param)) {
    cldapi::NotifyRenameOrMoveRequest r;
    r.FullTargetPath = JoinVolumePath(info.VolumeDosName, p->record.TargetPath);
    r.RenameFlags = p->record.RenameFlags;
    return Post(rc, std::move(r));
  }
  if (auto* p = dynamic_cast<const RenameCompletionParam*>(&param)) {
    cldapi::RenameOrMoveCompletionRequest r;
    r.SourcePath = JoinVolumePath(info.VolumeDosName, p->record.SourcePath);
    return Post(rc, std::move(r));
  }
  if (auto* p = dynamic_cast<const NotifyCloseCompletionParam*>(&param)) {
    cldapi::NotifyCloseCompletionRequest r;
    r.Flags = p->record.Flags;
    return Post(rc, std::move(r));
  }
  if (auto* p = dynamic_cast<const NotifyOpenCompletionParam*>(&param)) {
    cldapi::NotifyOpenCompletionRequest r;
    r.Flags = p->record.Flags;
    return Post(rc, std::move(r));
  }
  return zx::fail(fmt::format("unsupported callback parameter type: {}", typeid(param).name()));
}

void refuseUnposted(const cbParamI& param, const CallBackInfo& info) {
  if (info.ConnectionKey == 0 || info.TransferKey == 0) return;
  const cldapi::CbKeys keys{info.ConnectionKey, info.TransferKey, info.RequestKey};
  if (auto* p = dynamic_cast<const FetchDataParam*>(&param)) {
    answerFetchData(keys, p->record.FetchDataPayload.RequiredFileOffset, p->record.FetchDataPayload.RequiredLength,
                    STATUS_CLOUD_FILE_UNSUCCESSFUL);
  } else if (dynamic_cast<const FetchPlaceholdersParam*>(&param)) {
    answerFetchPlaceholders(keys, STATUS_CLOUD_FILE_UNSUCCESSFUL);
  } else if (dynamic_cast<const NotifyDeleteParam*>(&param)) {
    answerDelete(keys, STATUS_CLOUD_FILE_UNSUCCESSFUL);
  } else if (dynamic_cast<const NotifyRenameParam*>(&param)) {
    answerRename(keys, STATUS_CLOUD_FILE_UNSUCCESSFUL);
  }
}

void sendCallbackRequest(const cbParamI& param, const CallBackInfo& info) {
  if (auto sized = param.checkStructSize(info); !sized) {
    zx::log::Entry().WithError(sized.error()).Error("[Callback] failed to check callback struct size");
    return refuseUnposted(param, info);
  }
  auto rc = cbInfoToRequestContext(info);
  if (!rc) {
    zx::log::Entry().WithError(rc.error()).Error("[Callback] failed to get request context");
    return refuseUnposted(param, info);
  }
  if (rc->CbContext->Ctx.done()) {
    zx::log::Entry().Info("[Callback] not processing request as cbHandlerCtx is cancelled");
    return refuseUnposted(param, info);
  }
  if (auto sent = buildAndSendRequest(param, info, *rc); !sent) {
    zx::log::Entry().WithError(sent.error()).Error("[Callback] failed to build and send request");
    refuseUnposted(param, info);
  }
}

}  // namespace zx::skyfold::callback
