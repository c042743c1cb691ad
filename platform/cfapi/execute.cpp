// Answers to callbacks: data and placeholders transferred, deletes and renames acknowledged;
// transfer keys for transfers outside a callback, and progress reports.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/cloud_errors.hpp"
#include "platform/cfapi/hub.hpp"
#include "platform/cfapi/item.hpp"
#include "platform/fs/errors.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi {
namespace {

using hub::Pending;
using win32::S_OK;

constexpr std::int64_t kChunkAlignment = 4096;
const HRESULT kInvalidRequest = Hr(fs::kErrorCloudFileInvalidRequest);
const HRESULT kCanceled = Hr(fs::kErrorCloudFileRequestCanceled);

// The waiting request an answer names, checked against the operation's keys.
std::optional<Pending> Named(const CF_OPERATION_INFO& op, Pending::Kind kind) {
  // The request is copied out, so the caller works on a snapshot while its state may go on
  // changing. Update counts as a change even for this lookup, and a waiter it wakes just checks
  // again.
  std::optional<Pending> found;
  hub::Update(op.RequestKey, [&](Pending& p) { found = p; });
  // The state is left to the callers, because a cancelled request gets a different answer from one
  // already finished.
  if (!found || found->kind != kind || found->connection != op.ConnectionKey || found->transfer != op.TransferKey) {
    return std::nullopt;
  }
  return found;
}

// The provider's report of a failure is itself a valid call, so this returns S_OK. The failure
// goes to whoever waits on the request, through its result.
HRESULT Fail(CF_REQUEST_KEY request, HRESULT result) {
  hub::Update(request, [&](Pending& p) {
    p.state = Pending::State::kFailed;
    p.result = result;
  });
  return S_OK;
}

// Writes one chunk into an existing placeholder and adds it to the ranges recorded as on disk. The
// ranges change only after the whole chunk is written, so a short write never marks missing bytes
// as present.
HRESULT WriteData(const std::string& native, const void* buffer, std::int64_t offset, std::int64_t length) {
  win32::OpenRequest r;
  r.path = native;
  r.access = win32::FILE_READ_ATTRIBUTES;
  r.share = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;
  r.oplock = true;
  HANDLE h = win32::OpenHandle(r);
  if (h == win32::INVALID_HANDLE_VALUE) return Hr(win32::GetLastError());
  HRESULT hr = ChangeItem(h, [&](ItemView& v) -> HRESULT {
    if (HRESULT need = NeedPlaceholder(v); win32::FAILED(need)) return need;
    const std::int64_t size = v.st.st_size;
    // A transfer fills the size the placeholder already has and never makes the file longer.
    if (offset + length > size) return win32::E_INVALIDARG;
    // Only the chunk that ends the file may have an odd length. With a size of 10000, offset 8192
    // and length 1808 pass because they end at 10000, while offset 0 and length 1808 are refused.
    if (length % kChunkAlignment != 0 && offset + length != size) return win32::E_INVALIDARG;
    int fd = WritableFd(v.file);
    if (fd < 0) return HrOf(fs::ErrnoToSystemError(errno, "write", native));
    const char* bytes = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    while (done < length) {
      // pwrite may take fewer bytes than asked, so the loop goes on from where the last write
      // stopped.
      auto n = ::pwrite(fd, bytes + done, static_cast<std::size_t>(length - done), offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    // Kept now because futimens and close may overwrite errno before the failure is reported.
    int err = errno;
    // The bytes are the cloud's own: the file keeps its times, and so its in-sync state.
    timespec times[2] = {v.st.st_atim, v.st.st_mtim};
    ::futimens(fd, times);
    ::close(fd);
    if (done < length) return HrOf(fs::ErrnoToSystemError(err, "write", native));
    auto ranges = OnDiskRanges(*v.item, size);
    ranges.push_back({offset, length});
    // The merge below compares each range with the last merged one only, so it needs them in order
    // of offset.
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::vector<win32::ByteRange> merged;
    for (const auto& range : ranges) {
      // Touching ranges join as well as overlapping ones: {0, 4096} and {4096, 4096} become {0,
      // 8192}.
      if (!merged.empty() && range.offset <= merged.back().offset + merged.back().length) {
        // The larger end wins, so a range sent again inside a longer one does not shorten it: {0,
        // 12288} followed by {4096, 4096} stays 12288 long.
        merged.back().length =
            std::max(merged.back().length, range.offset + range.length - merged.back().offset);
      } else {
        merged.push_back(range);
      }
    }
    SetRanges(*v.item, std::move(merged), size);
    v.then = ItemView::Then::kWrite;
    return S_OK;
  });
  win32::CloseHandle(h);
  return hr;
}

// Takes data either for a waiting fetch, named by its request key, or for a transfer key alone
// when the request key is 0. A successful write leaves the fetch open, so a provider can answer in
// several chunks; the waiter decides from the file whether it has enough.
HRESULT TransferData(const CF_OPERATION_INFO& op, const CF_OPERATION_PARAMETERS& params) {
  const auto& t = params.TransferData;
  std::string native;
  if (op.RequestKey != 0) {
    auto fetch = Named(op, Pending::Kind::kFetchData);
    if (!fetch) return kInvalidRequest;
    // A late answer to a cancelled fetch gets its own code, so the provider can tell it from a
    // wrong key or a request that has already ended.
    if (fetch->state == Pending::State::kCancelled) return kCanceled;
    if (fetch->state != Pending::State::kOpen) return kInvalidRequest;
    if (t.CompletionStatus != 0) return Fail(op.RequestKey, HrOfCloudStatus(t.CompletionStatus));
    native = fetch->native;
  } else {
    auto file = hub::TransferKeyFile(op.TransferKey, op.ConnectionKey);
    if (!file) return kInvalidRequest;
    // No request waits behind a bare transfer key, so a reported failure has nobody to be passed
    // on to.
    if (t.CompletionStatus != 0) return S_OK;
    native = *file;
  }
  const std::int64_t offset = t.Offset.QuadPart, length = t.Length.QuadPart;
  // These checks come after the completion status, so a provider reporting a failure needs no
  // buffer or valid range.
  if (t.Buffer == nullptr || offset < 0 || length <= 0 || offset % kChunkAlignment != 0) return win32::E_INVALIDARG;
  HRESULT hr = WriteData(native, t.Buffer, offset, length);
  // The readers of the file look whether their data is there now.
  hub::Notify();
  return hr;
}

// Creates the listed entries in the folder the request names, then closes the request. The
// parameters are not const because the number of entries processed is written back to the
// provider.
HRESULT TransferPlaceholders(const CF_OPERATION_INFO& op, CF_OPERATION_PARAMETERS& params) {
  auto& t = params.TransferPlaceholders;
  auto listing = Named(op, Pending::Kind::kFetchPlaceholders);
  if (!listing || listing->state != Pending::State::kOpen) return kInvalidRequest;
  if (t.CompletionStatus != 0) return Fail(op.RequestKey, HrOfCloudStatus(t.CompletionStatus));
  if (t.PlaceholderCount > 0 && t.PlaceholderArray == nullptr) return win32::E_INVALIDARG;
  auto folder = win32::ToWide(listing->native);
  if (!folder) return win32::E_INVALIDARG;
  DWORD processed = 0;
  HRESULT hr = S_OK;
  // An empty listing is a valid answer: nothing is created, 0 equals the count below, and the
  // request ends as answered.
  if (t.PlaceholderCount > 0) {
    hr = CfCreatePlaceholders(folder->c_str(), t.PlaceholderArray, t.PlaceholderCount, CF_CREATE_FLAG_NONE, &processed);
  }
  t.EntriesProcessed = processed;
  // Records refused one by one (a name already taken) leave the others made: the listing is
  // answered with them, and the call still reports the first refusal.
  const HRESULT refused = hr;
  // Being processed is what counts here, not being created. If 3 of 3 records were processed and
  // one was refused, the listing is answered and the call returns that refusal; with 2 of 3
  // processed, the request fails.
  if (processed == t.PlaceholderCount) hr = S_OK;
  if (win32::SUCCEEDED(hr) && (t.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION)) {
    win32::OpenRequest r;
    r.path = listing->native;
    r.access = win32::FILE_READ_ATTRIBUTES | win32::FILE_WRITE_ATTRIBUTES;
    r.share = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;
    r.flags = win32::FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE h = win32::OpenHandle(r);
    if (h == win32::INVALID_HANDLE_VALUE) return Hr(win32::GetLastError());
    hr = ChangeItem(h, [](ItemView& v) -> HRESULT {
      // A folder that carries no cloud item has no population setting to turn off, which is not an
      // error.
      if (!v.item) return S_OK;
      v.item->on_demand_population = false;
      v.then = ItemView::Then::kWrite;
      return S_OK;
    });
    win32::CloseHandle(h);
  }
  // The request is closed last, so whoever waits for the listing wakes when the entries and the
  // folder's setting are in place.
  hub::Update(op.RequestKey, [&](Pending& p) {
    p.state = win32::SUCCEEDED(hr) ? Pending::State::kAnswered : Pending::State::kFailed;
    p.result = hr;
  });
  return win32::FAILED(hr) ? hr : refused;
}

// Serves deletes and renames alike, reading both through the AckDelete variant, so the two
// variants must keep their CompletionStatus in the same place.
HRESULT Acknowledge(const CF_OPERATION_INFO& op, const CF_OPERATION_PARAMETERS& params, Pending::Kind kind) {
  auto request = Named(op, kind);
  if (!request || request->state != Pending::State::kOpen) return kInvalidRequest;
  const NTSTATUS status = params.AckDelete.CompletionStatus;
  hub::Update(op.RequestKey, [&](Pending& p) {
    p.state = status == 0 ? Pending::State::kAnswered : Pending::State::kFailed;
    // Any nonzero status reaches the waiter as access denied; the provider's own code is kept only
    // in the journal.
    p.result = status == 0 ? S_OK : Hr(win32::ERROR_ACCESS_DENIED);
  });
  return S_OK;
}

// A result of 0 marks an operation that CfExecute does not carry out and refuses.
DWORD ParamSizeOf(CF_OPERATION_TYPE type) {
  switch (type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA:
    case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS: return kTransferParamSize;
    case CF_OPERATION_TYPE_ACK_DELETE:
    case CF_OPERATION_TYPE_ACK_RENAME: return kAckParamSize;
    default: return 0;
  }
}

}  // namespace

// Checks the call, hands it to the handler for its type and records the outcome. Calls with null
// pointers or a wrong StructSize return before anything is recorded; later refusals do appear in
// the journal.
HRESULT CfExecute(const CF_OPERATION_INFO* OpInfo, CF_OPERATION_PARAMETERS* OpParams) {
  if (OpInfo == nullptr || OpParams == nullptr || OpInfo->StructSize != sizeof(CF_OPERATION_INFO)) {
    return win32::E_INVALIDARG;
  }
  const DWORD expected = ParamSizeOf(OpInfo->Type);
  HRESULT hr = win32::E_INVALIDARG;
  if (expected == 0 || OpParams->ParamSize != expected) {
    hr = win32::E_INVALIDARG;
  } else if (!hub::Connected(OpInfo->ConnectionKey)) {
    hr = kInvalidRequest;
  } else {
    switch (OpInfo->Type) {
      case CF_OPERATION_TYPE_TRANSFER_DATA: hr = TransferData(*OpInfo, *OpParams); break;
      case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS: hr = TransferPlaceholders(*OpInfo, *OpParams); break;
      case CF_OPERATION_TYPE_ACK_DELETE: hr = Acknowledge(*OpInfo, *OpParams, Pending::Kind::kAckDelete); break;
      case CF_OPERATION_TYPE_ACK_RENAME: hr = Acknowledge(*OpInfo, *OpParams, Pending::Kind::kAckRename); break;
      default: break;
    }
  }
  // Recorded after the handler has run, so the entry can carry the result.
  JournalEntry e;
  e.kind = JournalEntry::Kind::kExecute;
  e.type = OpInfo->Type;
  e.connection = OpInfo->ConnectionKey;
  e.transfer = OpInfo->TransferKey;
  e.request = OpInfo->RequestKey;
  if (OpInfo->Type == CF_OPERATION_TYPE_TRANSFER_DATA && expected == OpParams->ParamSize) {
    e.offset = OpParams->TransferData.Offset.QuadPart;
    e.length = OpParams->TransferData.Length.QuadPart;
    // For data transfers the entry's flags hold the completion status.
    e.flags = static_cast<DWORD>(OpParams->TransferData.CompletionStatus);
  } else if (expected == OpParams->ParamSize) {
    e.flags = OpParams->TransferPlaceholders.Flags;
    if (OpInfo->Type == CF_OPERATION_TYPE_ACK_DELETE) e.completion = OpParams->AckDelete.CompletionStatus;
    if (OpInfo->Type == CF_OPERATION_TYPE_ACK_RENAME) e.completion = OpParams->AckRename.CompletionStatus;
  }
  e.result = hr;
  e.thread = std::this_thread::get_id();
  hub::Record(std::move(e));
  return hr;
}

// The key is bound to the file's path and connection, not to the handle, so it stays usable until
// it is released or its connection ends. On failure the caller's key is left at 0, provided the
// pointer was valid.
HRESULT CfGetTransferKey(HANDLE FileHandle, CF_TRANSFER_KEY* TransferKey) {
  if (TransferKey == nullptr) return win32::E_INVALIDARG;
  *TransferKey = 0;
  auto file = win32::FileOfHandle(FileHandle);
  if (!file) return Hr(win32::ERROR_INVALID_HANDLE);
  const std::string native = file->NativePath();
  auto connection = hub::ConnectionFor(native);
  if (!connection) return Hr(fs::kErrorCloudFileProviderNotRunning);
  *TransferKey = hub::NewTransferKey();
  hub::KeepTransferKey(*TransferKey, *connection, native);
  return S_OK;
}

void CfReleaseTransferKey(HANDLE, CF_TRANSFER_KEY* TransferKey) {
  // Releasing an unknown key does nothing, and the caller's variable keeps its value.
  if (TransferKey != nullptr) hub::DropTransferKey(*TransferKey);
}

// Progress is only written to the journal and wakes no waiter. The transfer key is recorded as
// given, without a check.
HRESULT CfReportProviderProgress(CF_CONNECTION_KEY ConnectionKey, CF_TRANSFER_KEY TransferKey,
                                 LARGE_INTEGER ProviderProgressTotal, LARGE_INTEGER ProviderProgressCompleted) {
  if (!hub::Connected(ConnectionKey)) return kInvalidRequest;
  if (ProviderProgressTotal.QuadPart < 0 || ProviderProgressCompleted.QuadPart < 0) return win32::E_INVALIDARG;
  JournalEntry e;
  e.kind = JournalEntry::Kind::kProgress;
  e.connection = ConnectionKey;
  e.transfer = TransferKey;
  // A progress entry reuses two fields: offset holds the total and length the completed part.
  e.offset = ProviderProgressTotal.QuadPart;
  e.length = ProviderProgressCompleted.QuadPart;
  e.thread = std::this_thread::get_id();
  hub::Record(std::move(e));
  return S_OK;
}

}  // namespace zx::platform::cfapi
