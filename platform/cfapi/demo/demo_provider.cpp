/*
 * Mirrors a plain source folder into a Windows cloud-files sync root, supplying names and data
 * when they are asked for. Start registers and connects the root, after which callbacks arrive in
 * Post, which copies each into a Request, records it in seen_ and puts it on a queue. Serve takes
 * requests from that queue on its own thread and answers them through CfExecute; without that
 * thread, callers use Next and the answer methods themselves. seen_ is shared between threads
 * under mu_, and Stop must disconnect before it closes the queue and joins the thread.
 */
#include "platform/cfapi/demo/demo_provider.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/cfapi/registration.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi::demo {
namespace {

constexpr std::int64_t kBlock = 2 * 1024 * 1024;
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC000CF12);

// A null string and one that does not convert both come out empty, so Post can pass optional
// callback fields straight in.
std::string Text(LPCWSTR wide) { return wide == nullptr ? "" : win32::FromWide(wide).value_or(""); }

CF_OPERATION_INFO OpInfo(CF_OPERATION_TYPE type, const Request& r) {
  CF_OPERATION_INFO op{};
  op.StructSize = sizeof op;
  op.Type = type;
  op.ConnectionKey = r.connection;
  op.TransferKey = r.transfer;
  op.RequestKey = r.request;
  return op;
}

std::int64_t FileTimeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return win32::FileTimeFromUnixNs(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

}  // namespace

// Keeps the root without its volume name, the form callback paths have: C:\Sync becomes \Sync.
// SourceOf strips that many characters.
DemoProvider::DemoProvider(Options options) : options_(std::move(options)) {
  std::string clean = fs::Clean(options_.root);
  root_relative_ = clean.substr(fs::VolumeName(clean).size());
}

Result<std::unique_ptr<DemoProvider>> DemoProvider::Start(const Options& options) {
  // The object is on the heap before connecting because its address becomes the callback context
  // and must stay the same until Stop.
  std::unique_ptr<DemoProvider> p(new DemoProvider(options));
  auto root = win32::ToWide(options.root);
  if (!root) return fail("the root is not valid text");
  // The root folder's identity names the source folder itself.
  HRESULT registered = RegisterFullSyncRoot(*root, u"cfdemo", u"1.0", options.user, "/", CF_REGISTER_FLAG_UPDATE);
  if (win32::FAILED(registered)) {
    return fail(fmt::format("register {}: 0x{:08x}", options.root, static_cast<std::uint32_t>(registered)));
  }
  static const CF_CALLBACK_REGISTRATION kTable[] = {
      {CF_CALLBACK_TYPE_FETCH_DATA, &DemoProvider::Entry<CF_CALLBACK_TYPE_FETCH_DATA>},
      {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, &DemoProvider::Entry<CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS>},
      {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &DemoProvider::Entry<CF_CALLBACK_TYPE_CANCEL_FETCH_DATA>},
      {CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, &DemoProvider::Entry<CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS>},
      {CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, &DemoProvider::Entry<CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION>},
      {CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, &DemoProvider::Entry<CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION>},
      {CF_CALLBACK_TYPE_NOTIFY_DELETE, &DemoProvider::Entry<CF_CALLBACK_TYPE_NOTIFY_DELETE>},
      {CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, &DemoProvider::Entry<CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION>},
      {CF_CALLBACK_TYPE_NOTIFY_RENAME, &DemoProvider::Entry<CF_CALLBACK_TYPE_NOTIFY_RENAME>},
      {CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, &DemoProvider::Entry<CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION>},
      {CF_CALLBACK_TYPE_NONE, nullptr},
  };
  HRESULT hr = CfConnectSyncRoot(root->c_str(), kTable, p.get(),
                                 CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &p->key_);
  if (win32::FAILED(hr)) return fail(fmt::format("connect {}: 0x{:08x}", options.root, static_cast<std::uint32_t>(hr)));
  if (options.answer) p->task_ = std::thread(&DemoProvider::Serve, p.get());
  return p;
}

DemoProvider::~DemoProvider() { Stop(); }

void DemoProvider::Stop() {
  if (key_ != 0) {
    CfDisconnectSyncRoot(key_);
    key_ = 0;
  }
  // Closed after the disconnect, so no callback posts to a closed queue. Closing makes the receive
  // in Serve fail, which ends its loop and lets the join below finish.
  requests_.close();
  if (task_.joinable()) task_.join();
}

void DemoProvider::Post(CF_CALLBACK_TYPE type, const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  if (info == nullptr || params == nullptr || info->CallbackContext == nullptr) return;
  auto* self = static_cast<DemoProvider*>(info->CallbackContext);
  // Everything is copied, since the structures and the strings they point to belong to the
  // callback and the request is used after it returns.
  Request r;
  r.type = type;
  r.connection = info->ConnectionKey;
  r.transfer = info->TransferKey;
  r.request = info->RequestKey;
  r.path = Text(info->NormalizedPath);
  r.has_identity = info->FileIdentity != nullptr;
  // The identity is a run of bytes with a length, not a terminated string, so it may hold zero
  // bytes.
  if (r.has_identity) r.identity.assign(static_cast<const char*>(info->FileIdentity), info->FileIdentityLength);
  r.file_size = info->FileSize.QuadPart;
  r.param_size = params->ParamSize;
  r.thread = std::this_thread::get_id();
  if (info->ProcessInfo != nullptr) {
    r.has_process = true;
    r.pid = info->ProcessInfo->ProcessId;
    r.image_path = Text(info->ProcessInfo->ImagePath);
  }
  r.flags = params->Delete.Flags;  // every variant starts with its flags
  switch (type) {
    case CF_CALLBACK_TYPE_FETCH_DATA:
      r.offset = params->FetchData.RequiredFileOffset.QuadPart;
      r.length = params->FetchData.RequiredLength.QuadPart;
      break;
    case CF_CALLBACK_TYPE_CANCEL_FETCH_DATA:
      r.offset = params->Cancel.FileOffset.QuadPart;
      r.length = params->Cancel.Length.QuadPart;
      break;
    case CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS: r.other_path = Text(params->FetchPlaceholders.Pattern); break;
    case CF_CALLBACK_TYPE_NOTIFY_RENAME: r.other_path = Text(params->Rename.TargetPath); break;
    case CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION: r.other_path = Text(params->RenameCompletion.SourcePath); break;
    default: break;
  }
  {
    // Recorded before it is queued, so whoever takes the request from the queue already finds it
    // in Seen(). The send must come last because it moves the request away.
    std::lock_guard lock(self->mu_);
    self->seen_.push_back(r);
  }
  self->requests_.send(std::move(r));
}

Result<Request> DemoProvider::Next(std::chrono::milliseconds timeout) { return requests_.receive_for(timeout); }

std::vector<Request> DemoProvider::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

HRESULT DemoProvider::TransferData(const Request& r, const void* data, std::int64_t offset, std::int64_t length,
                                   NTSTATUS status) {
  CF_OPERATION_INFO op = OpInfo(CF_OPERATION_TYPE_TRANSFER_DATA, r);
  CF_OPERATION_PARAMETERS params{};
  params.ParamSize = kTransferParamSize;
  params.TransferData.CompletionStatus = status;
  params.TransferData.Buffer = data;
  params.TransferData.Offset.QuadPart = offset;
  params.TransferData.Length.QuadPart = length;
  return CfExecute(&op, &params);
}

// Copies the required range in blocks: 5 MiB from offset 0 goes out as 2, 2 and 1 MiB. A length of
// 0 sends nothing and returns S_OK.
HRESULT DemoProvider::AnswerFetchData(const Request& r) {
  std::ifstream in(SourceOf(r.path), std::ios::binary);
  if (!in) return TransferData(r, nullptr, 0, r.length, kUnsuccessful);
  std::vector<char> block(kBlock);
  const std::int64_t end = r.offset + r.length;
  for (std::int64_t offset = r.offset; offset < end; offset += kBlock) {
    const std::int64_t length = std::min(kBlock, end - offset);
    in.seekg(offset);
    // A short read counts as a failure too, so a source file that is shorter than the range asked
    // for ends in a failure answer, not in a partial block.
    if (!in.read(block.data(), length)) return TransferData(r, nullptr, 0, r.length, kUnsuccessful);
    if (HRESULT hr = TransferData(r, block.data(), offset, length); win32::FAILED(hr)) return hr;
    LARGE_INTEGER total{}, done{};
    total.QuadPart = r.length;
    // Progress counts from the start of the range, not of the file: with offset 4 MiB, the first
    // full block reports 2 MiB done.
    done.QuadPart = offset + length - r.offset;
    CfReportProviderProgress(r.connection, r.transfer, total, done);
  }
  return win32::S_OK;
}

// Answers with the whole folder in one transfer, whatever pattern was asked for. A folder that
// cannot be opened gives no entries and so an answer with a count of 0.
HRESULT DemoProvider::AnswerFetchPlaceholders(const Request& r) {
  const std::string folder = SourceOf(r.path);
  std::vector<std::u16string> names;
  std::vector<std::string> identities;
  std::vector<CF_PLACEHOLDER_CREATE_INFO> records;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) entries.push_back(e);
  // The records point into these strings, and a vector that grew would move short strings together
  // with their characters. Reserving for all entries keeps the pointers valid until CfExecute.
  names.reserve(entries.size());
  identities.reserve(entries.size());
  const std::string relative = folder.substr(options_.source.size());
  for (const auto& e : entries) {
    names.push_back(win32::ToWide(e.path().filename().string()).value_or(u"?"));
    // The identity is the path below the source with forward slashes: a.txt in the folder docs
    // gets /docs/a.txt.
    identities.push_back(relative + "/" + e.path().filename().string());
    CF_PLACEHOLDER_CREATE_INFO info{};
    info.RelativeFileName = names.back().c_str();
    const std::int64_t ft = FileTimeOf(e.path());
    info.FsMetadata.BasicInfo.CreationTime.QuadPart = ft;
    info.FsMetadata.BasicInfo.LastAccessTime.QuadPart = ft;
    info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = ft;
    info.FsMetadata.BasicInfo.ChangeTime.QuadPart = ft;
    const bool is_dir = e.is_directory(ec);
    info.FsMetadata.BasicInfo.FileAttributes = is_dir ? win32::FILE_ATTRIBUTE_DIRECTORY : win32::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize.QuadPart = is_dir ? 0 : static_cast<std::int64_t>(e.file_size(ec));
    info.FileIdentity = identities.back().data();
    info.FileIdentityLength = static_cast<DWORD>(identities.back().size());
    info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    records.push_back(info);
  }
  CF_OPERATION_INFO op = OpInfo(CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, r);
  CF_OPERATION_PARAMETERS params{};
  params.ParamSize = kTransferParamSize;
  params.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
  params.TransferPlaceholders.PlaceholderTotalCount.QuadPart = static_cast<std::int64_t>(records.size());
  params.TransferPlaceholders.PlaceholderArray = records.empty() ? nullptr : records.data();
  params.TransferPlaceholders.PlaceholderCount = static_cast<DWORD>(records.size());
  return CfExecute(&op, &params);
}

// Any type but a rename is acknowledged as a delete, so pass only requests of those two kinds.
HRESULT DemoProvider::Acknowledge(const Request& r, NTSTATUS status) {
  const bool rename = r.type == CF_CALLBACK_TYPE_NOTIFY_RENAME;
  CF_OPERATION_INFO op = OpInfo(rename ? CF_OPERATION_TYPE_ACK_RENAME : CF_OPERATION_TYPE_ACK_DELETE, r);
  CF_OPERATION_PARAMETERS params{};
  params.ParamSize = kAckParamSize;
  // The delete and rename acknowledgements have the same layout, so one assignment sets the status
  // for both.
  params.AckDelete.CompletionStatus = status;
  return CfExecute(&op, &params);
}

void DemoProvider::Serve() {
  for (;;) {
    auto r = requests_.receive();
    if (!r) return;
    switch (r->type) {
      case CF_CALLBACK_TYPE_FETCH_DATA: AnswerFetchData(*r); break;
      case CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS: AnswerFetchPlaceholders(*r); break;
      // Status 0 is success: the demo agrees to every delete and rename.
      case CF_CALLBACK_TYPE_NOTIFY_DELETE:
      case CF_CALLBACK_TYPE_NOTIFY_RENAME: Acknowledge(*r, 0); break;
      default: break;  // notifications and cancels need no answer
    }
  }
}


// Maps a callback path to the source folder: with root \Sync, the path \Sync\docs\a.txt gives the
// source followed by /docs/a.txt. The root itself gives the source folder. Only the length of the
// root is used, not its text, so the path must lie in the root.
std::string DemoProvider::SourceOf(const std::string& volume_relative) const {
  std::string rest = volume_relative.size() > root_relative_.size() ? volume_relative.substr(root_relative_.size()) : "";
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return options_.source + rest;
}

}  // namespace zx::platform::cfapi::demo
