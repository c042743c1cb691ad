/*
 * Plays the part of applications and the system towards sync providers: it opens, reads, lists,
 * writes, moves and removes items and raises the callbacks such acts cause. A typical call
 * resolves its path, looks up the item's cloud state and the connection that covers it, and goes
 * through RaiseAndAwait, which files a pending request with the hub, raises the callback and
 * waits. Fetches are then judged by the file's state on disk, while deletes and renames of
 * connected items go ahead only once the provider agreed. The time-out and the table of open files
 * are shared by all threads.
 */
#include "platform/cfapi/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "platform/cfapi/item.hpp"
#include "platform/fs/access_gate.hpp"
#include "platform/fs/change_gate.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi::driver {
namespace {

using hub::Callback;
using hub::Pending;
using win32::S_OK;

// Atomic because SetTimeout may run while other threads wait. Deadline reads it once as a wait
// begins, so a change affects later waits and not the running ones.
std::atomic<std::int64_t> timeout_ms{60'000};

std::chrono::steady_clock::time_point Deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms.load());
}

const HRESULT kNotRunning = Hr(fs::kErrorCloudFileProviderNotRunning);
const HRESULT kTimedOut = Hr(fs::kErrorCloudFileRequestTimeout);

HRESULT ErrnoHr(int err, const char* op, const std::string& path) {
  return HrOf(fs::ErrnoToSystemError(err, op, path));
}

Result<std::string> Native(const std::string& path) { return fs::Resolve(path); }

struct ItemState {
  bool exists = false;
  bool is_dir = false;
  std::int64_t size = 0;
  std::optional<win32::CloudItem> item;
};

// Takes a fresh look at the item through plain POSIX calls, without raising a callback. A path
// that cannot be opened, for whatever reason, counts as not existing; an empty item means that no
// cloud state was found, as with an ordinary file.
ItemState StateOf(const std::string& native) {
  ItemState s;
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    s.exists = true;
    s.is_dir = S_ISDIR(st.st_mode);
    s.size = st.st_size;
  }
  if (auto item = win32::ReadCloudItem(fd)) s.item = std::move(*item);
  ::close(fd);
  return s;
}

// Every byte of the item is local: a plain file, or a placeholder fully hydrated.
bool AllOnDisk(const ItemState& s) { return s.exists && (!s.item || s.item->data == win32::OnDisk::kAll); }
bool AllOnDisk(const std::string& native) { return AllOnDisk(StateOf(native)); }

// The hub fills in further details, such as the identity and file size used below. Callers add
// keys, range, text and flags afterwards.
Callback Describe(CF_CALLBACK_TYPE type, const std::string& native, const Process& process) {
  Callback c;
  c.type = type;
  c.native = native;
  c.process = process;
  hub::Describe(c);
  return c;
}

// Raises a callback that waits for its answer; the answer's state, or the time-out's.
Pending RaiseAndAwait(CF_CONNECTION_KEY connection, Callback c, Pending::Kind kind,
                      const std::function<bool()>& done = {}) {
  Pending p;
  p.kind = kind;
  p.connection = connection;
  p.transfer = c.transfer;
  p.request = c.request = hub::NewRequestKey();
  p.native = c.native;
  // The entry must exist before the callback is raised, since the provider may answer before Raise
  // returns.
  hub::Expect(p);
  if (!hub::Raise(connection, c)) {
    // The callback was not delivered, so no answer will come; failing the entry here ends the wait
    // at once instead of at the deadline.
    hub::Update(p.request, [](Pending& q) {
      q.state = Pending::State::kFailed;
      q.result = Hr(fs::kErrorCloudFileProviderNotRunning);
    });
  }
  return hub::Await(p.request, Deadline(), done);
}

// Hydrates the file when data is missing, as an open for reading does; `arrived` sees the
// file's state after each change while the data comes in.
HRESULT Hydrate(const std::string& native, const Process& process,
                const std::function<void(const ItemState&)>& arrived = {}) {
  auto s = StateOf(native);
  if (!s.exists) return ErrnoHr(ENOENT, "open", native);
  // Folders, ordinary files and complete placeholders need no data, so they succeed even with no
  // provider connected.
  if (s.is_dir || !s.item || s.item->data == win32::OnDisk::kAll) return S_OK;
  auto connection = hub::ConnectionFor(native);
  if (!connection) return kNotRunning;
  Callback c = Describe(CF_CALLBACK_TYPE_FETCH_DATA, native, process);
  c.transfer = hub::NewTransferKey();
  c.offset = 0;
  c.length = s.size;  // full hydration asks for the whole file
  // The probe ends the wait as soon as all bytes are there. One state serves both the listener and
  // the test, so when the probe ends the wait the listener has seen the complete file.
  Pending last = RaiseAndAwait(*connection, c, Pending::Kind::kFetchData, [&] {
    auto now = StateOf(native);
    if (arrived) arrived(now);
    return AllOnDisk(now);
  });
  // The file decides, not the answer: if the last bytes came in just as the wait timed out or was
  // cancelled, the hydration still succeeded.
  if (AllOnDisk(native)) return S_OK;
  if (last.timed_out) {
    Callback cancel = Describe(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, native, process);
    cancel.transfer = c.transfer;
    cancel.request = last.request;
    cancel.flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
    cancel.length = s.size;
    hub::Raise(*connection, cancel);
    return kTimedOut;
  }
  if (last.state == Pending::State::kCancelled) return Hr(fs::kErrorCloudFileRequestCanceled);
  // A provider can report success and still leave gaps in the file; that becomes an error here, so
  // S_OK means complete data.
  return win32::FAILED(last.result) ? last.result : Hr(fs::kErrorCloudFileUnsuccessful);
}

// The bytes at the file's start that are on disk, by its state: what a reader from the start may
// read so far.
std::int64_t OnDiskPrefix(const ItemState& s) {
  if (!s.exists) return 0;
  if (AllOnDisk(s)) return s.size;
  auto ranges = OnDiskRanges(*s.item, s.size);
  // Only a range starting at 0 counts: with 0-4096 and 8192-12288 on disk the prefix is 4096, and
  // with the second alone it is 0.
  return !ranges.empty() && ranges.front().offset == 0 ? ranges.front().length : 0;
}

// A reader of the whole file from its start, as an application reads it: a read completes as
// soon as the bytes it asks for are on disk, so the reading goes along with the hydration.
class SequentialReader {
 public:
  explicit SequentialReader(std::string native) : native_(std::move(native)) {}
  ~SequentialReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // Reads on to `end`, or to the end of the file when `end` is negative.
  HRESULT ReadTo(std::int64_t end) {
    // The handle stays open between calls, so its file position matches data_.size() and each call
    // goes on where the last one stopped.
    if (fd_ < 0) {
      fd_ = ::open(native_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return ErrnoHr(errno, "open", native_);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ErrnoHr(errno, "read", native_);
    if (end < 0 || end > st.st_size) end = st.st_size;
    // The whole file's room at once: growing by doubling would copy what was read.
    data_.reserve(static_cast<std::size_t>(st.st_size));
    constexpr std::int64_t kChunk = 1 << 20;
    while (static_cast<std::int64_t>(data_.size()) < end) {
      const std::size_t had = data_.size();
      const auto want = static_cast<std::size_t>(std::min(kChunk, end - static_cast<std::int64_t>(had)));
      ssize_t n = 0;
      // Lets read() fill the string directly without zeroing the new room first. On an error the
      // size goes back to what it had, so data_ holds only bytes actually read.
      data_.resize_and_overwrite(had + want, [&](char* buf, std::size_t) {
        do n = ::read(fd_, buf + had, want);
        while (n < 0 && errno == EINTR);
        return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n < 0) return ErrnoHr(errno, "read", native_);
      if (n == 0) break;
    }
    return S_OK;
  }
  std::string Take() { return std::move(data_); }

 private:
  std::string native_;
  int fd_ = -1;
  std::string data_;
};

// Runs `change` on the item's cloud state through a handle of its own.
HRESULT ChangeAt(const std::string& native, const std::function<HRESULT(ItemView&)>& change) {
  win32::OpenRequest r;
  r.path = native;
  r.access = win32::FILE_READ_ATTRIBUTES | win32::FILE_WRITE_ATTRIBUTES;
  r.share = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;
  r.flags = win32::FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE h = win32::OpenHandle(r);
  if (h == win32::INVALID_HANDLE_VALUE) return Hr(win32::GetLastError());
  HRESULT hr = ChangeItem(h, change);
  win32::CloseHandle(h);
  return hr;
}

// The item's new data is the application's, not the cloud's.
HRESULT ClearInSync(const std::string& native) {
  return ChangeAt(native, [](ItemView& v) -> HRESULT {
    if (!v.item) return S_OK;
    v.item->in_sync = false;
    v.then = ItemView::Then::kWrite;
    return S_OK;
  });
}

// Opens existing files only, unless flags has O_CREAT; the mode matters just for that case.
// keptTime is a modification time in nanoseconds since 1970 to leave on the file.
HRESULT WriteFile(const std::string& native, const std::string& data, int flags,
                  std::optional<std::int64_t> keptTime = std::nullopt) {
  int fd = ::open(native.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return ErrnoHr(errno, "open", native);
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return ErrnoHr(err, "write", native);
    }
    done += static_cast<std::size_t>(n);
  }
  if (keptTime) {
    // Set after the last write, which would otherwise move the time on. The access time is left
    // alone. A keptTime of 1'500'000'000 becomes 1 s and 500'000'000 ns.
    const timespec times[2] = {{0, UTIME_OMIT}, {*keptTime / 1'000'000'000, *keptTime % 1'000'000'000}};
    if (::futimens(fd, times) != 0) {
      int err = errno;
      ::close(fd);
      return ErrnoHr(err, "futimens", native);
    }
  }
  ::close(fd);
  return S_OK;
}

// The path text of a rename's other end as its provider sees it: relative to the volume.
std::string VolumeRelativeText(const std::string& path, const std::string& native) {
  if (fs::IsNativePath(path)) return hub::VolumeRelative(native);
  std::string clean = fs::Clean(path);
  return clean.substr(fs::VolumeName(clean).size());
}

// What Close needs from Open. The callback is kept because the file may be gone by then and the
// close must carry the same transfer key; with no connection, neither open nor close is reported.
struct OpenFileRecord {
  HANDLE handle = nullptr;
  std::string native;
  Callback described;
  std::optional<CF_CONNECTION_KEY> connection;
};

struct OpenFiles {
  std::mutex mu;
  std::map<int, OpenFileRecord> open;  // guarded by mu
  int next = 1;                        // guarded by mu
};

OpenFiles& Opened() {
  static OpenFiles files;
  return files;
}

std::string RecycleName(const std::string& name) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string tag = "$R";
  for (int i = 0; i < 6; ++i) tag += kChars[rd() % (sizeof kChars - 1)];
  auto dot = name.rfind('.');
  // Keeps the last extension: a.tar.gz gives $R, six characters and .gz. A name whose only dot is
  // the first character, like .profile, gets none.
  return tag + (dot == std::string::npos || dot == 0 ? "" : name.substr(dot));
}

// The user whose recycle bin takes the files of this machine's sync roots.
std::string UserSid() {
  const char* sid = std::getenv("ZX_USER_SID");
  return sid != nullptr && *sid != '\0' ? sid : "S-1-5-21-3623811015-3361044348-30300820-1001";
}

}  // namespace

void SetTimeout(std::chrono::milliseconds timeout) { timeout_ms = timeout.count(); }

HRESULT Read(const std::string& path, std::string* data, const Process& process) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  SequentialReader reader(*native);
  // Keeps the first read error. Later arrivals then skip reading, while the hydration itself runs
  // on.
  HRESULT failedRead = S_OK;
  HRESULT hr = Hydrate(*native, process, [&](const ItemState& now) {
    if (!win32::FAILED(failedRead)) failedRead = reader.ReadTo(OnDiskPrefix(now));
  });
  if (win32::FAILED(hr)) return hr;
  if (win32::FAILED(failedRead)) return failedRead;
  // Reads what is left, which is the whole file when it needed no hydration and the listener never
  // ran.
  if (hr = reader.ReadTo(-1); win32::FAILED(hr)) return hr;
  if (data != nullptr) *data = reader.Take();
  return S_OK;
}

namespace {

bool RangeOnDisk(const ItemState& s, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length <= 0) return false;
  if (AllOnDisk(s)) return true;
  if (!s.exists || !s.item) return false;
  // The range must lie inside one stored range. Comparing differences avoids the overflow that
  // offset + length could have: with 0-8192 on disk, asking for 4096 bytes at 4096 compares 4096
  // with 8192 - 4096 and fits.
  for (const auto& r : OnDiskRanges(*s.item, s.size))
    if (r.offset <= offset && offset - r.offset <= r.length - length) return true;
  return false;
}

}  // namespace

// Requests just the given range and, unlike Hydrate, raises the callback even when the bytes are
// already on disk. Folders and ordinary files succeed without one.
HRESULT Fetch(const std::string& path, std::int64_t offset, std::int64_t length, const Process& process) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  auto s = StateOf(*native);
  if (!s.exists) return ErrnoHr(ENOENT, "open", *native);
  if (s.is_dir || !s.item) return S_OK;
  auto connection = hub::ConnectionFor(*native);
  if (!connection) return kNotRunning;
  Callback c = Describe(CF_CALLBACK_TYPE_FETCH_DATA, *native, process);
  c.transfer = hub::NewTransferKey();
  c.offset = offset;
  c.length = length;
  Pending last = RaiseAndAwait(*connection, c, Pending::Kind::kFetchData,
                               [&] { return RangeOnDisk(StateOf(*native), offset, length); });
  if (RangeOnDisk(StateOf(*native), offset, length)) return S_OK;
  if (last.timed_out) return kTimedOut;
  return win32::FAILED(last.result) ? last.result : Hr(fs::kErrorCloudFileUnsuccessful);
}

HRESULT Hydrate(const std::string& path, std::string* native, const Process& process,
                const std::function<void(std::int64_t)>& arrived) {
  auto found = Native(path);
  if (!found) return HrOf(found.error());
  // Filled in before any hydration, so the caller has the native path even when the hydration
  // fails.
  if (native != nullptr) *native = *found;
  if (!arrived) return Hydrate(*found, process, {});
  std::int64_t told = 0;
  return Hydrate(*found, process, [&](const ItemState& now) {
    // Reports growth only: prefixes 0, 4096, 4096, 8192 lead to calls with 4096 and 8192. A file
    // that is already complete leads to no call.
    if (const std::int64_t prefix = OnDiskPrefix(now); prefix > told) arrived(told = prefix);
  });
}

// Ends the open fetches of the file from the application's side. The waiting Hydrate finds its
// entry in kCancelled and returns the cancelled error, unless all data came in first.
HRESULT Cancel(const std::string& path, const Process& process) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  auto fetches = hub::OpenRequestsOf(*native, Pending::Kind::kFetchData);
  if (fetches.empty()) return Hr(fs::kErrorCloudFileInvalidRequest);
  for (const auto& fetch : fetches) {
    hub::Update(fetch.request, [](Pending& p) {
      // An entry answered since the list was taken keeps its outcome.
      if (p.state == Pending::State::kOpen) p.state = Pending::State::kCancelled;
    });
    Callback c = Describe(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, *native, process);
    c.transfer = fetch.transfer;
    c.request = fetch.request;
    c.flags = CF_CALLBACK_CANCEL_FLAG_IO_ABORTED;
    c.length = c.file_size;
    hub::Raise(fetch.connection, c);
  }
  return S_OK;
}

namespace {

HRESULT PopulateNative(const std::string& native, const Process& process) {
  auto s = StateOf(native);
  if (!s.exists) return ErrnoHr(ENOENT, "open", native);
  if (!s.is_dir) return Hr(fs::kErrorDirectory);
  // A folder without on-demand population has nothing left to ask a provider for.
  if (!s.item || !s.item->on_demand_population) return S_OK;
  auto connection = hub::ConnectionFor(native);
  if (!connection) return kNotRunning;
  Callback c = Describe(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, native, process);
  c.transfer = hub::NewTransferKey();
  c.text = "*";
  // No probe is passed, so names appearing in the folder do not end the wait; the provider has to
  // answer.
  Pending last = RaiseAndAwait(*connection, c, Pending::Kind::kFetchPlaceholders);
  if (last.timed_out) {
    Callback cancel = Describe(CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, native, process);
    cancel.transfer = c.transfer;
    cancel.request = last.request;
    cancel.flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
    hub::Raise(*connection, cancel);
    return kTimedOut;
  }
  if (last.state != Pending::State::kAnswered) {
    return win32::FAILED(last.result) ? last.result : Hr(fs::kErrorCloudFileUnsuccessful);
  }
  return S_OK;
}

}  // namespace

HRESULT Populate(const std::string& folder, const Process& process) {
  auto native = Native(folder);
  if (!native) return HrOf(native.error());
  return PopulateNative(*native, process);
}

HRESULT List(const std::string& folder, std::vector<std::string>* names, const Process& process) {
  auto native = Native(folder);
  if (!native) return HrOf(native.error());
  // Population comes first, so that the placeholders the provider creates are on disk when the
  // folder is read.
  if (HRESULT hr = PopulateNative(*native, process); win32::FAILED(hr)) return hr;
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*native, ec)) out.push_back(entry.path().filename());
  if (ec) return ErrnoHr(ec.value(), "readdir", *native);
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  if (names != nullptr) *names = std::move(out);
  return S_OK;
}

HRESULT Open(const std::string& path, DWORD access, DWORD share, int* id, const Process& process) {
  if (id == nullptr) return win32::E_INVALIDARG;
  auto wide = win32::ToWide(path);
  if (!wide) return win32::E_INVALIDARG;
  HANDLE h = win32::CreateFileW(wide->c_str(), access, share, nullptr, win32::OPEN_EXISTING,
                                win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == win32::INVALID_HANDLE_VALUE) return Hr(win32::GetLastError());
  OpenFileRecord record;
  record.handle = h;
  record.native = win32::FileOfHandle(h)->NativePath();
  record.described = Describe(CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, record.native, process);
  record.described.transfer = hub::NewTransferKey();
  if (record.described.has_identity) record.connection = hub::ConnectionFor(record.native);
  // Raised before the table is locked, so a slow callback does not hold up other opens and closes.
  if (record.connection) hub::Raise(*record.connection, record.described);
  auto& files = Opened();
  std::lock_guard lock(files.mu);
  *id = files.next++;
  files.open.emplace(*id, std::move(record));
  return S_OK;
}

HRESULT Close(int id) {
  OpenFileRecord record;
  {
    auto& files = Opened();
    std::lock_guard lock(files.mu);
    auto it = files.open.find(id);
    if (it == files.open.end()) return Hr(win32::ERROR_INVALID_HANDLE);
    // Taking the record out under the lock means that of two calls with one id, just one closes
    // the handle; the other gets the invalid-handle error.
    record = std::move(it->second);
    files.open.erase(it);
  }
  // Closed before StateOf looks, so that the flag below tells whether the file is gone after the
  // close.
  win32::CloseHandle(record.handle);
  if (record.connection) {
    Callback c = record.described;
    c.type = CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION;
    // The close is a notification of its own and gets a new request key, while the transfer key
    // from the open stays and links the two.
    c.request = hub::NewRequestKey();
    c.flags = StateOf(record.native).exists ? 0 : CF_CALLBACK_CLOSE_COMPLETION_FLAG_DELETED;
    hub::Raise(*record.connection, c);
  }
  return S_OK;
}

namespace {

// Asks the provider whether the item may go: S_OK when nobody is to be asked or it agreed. The
// callback, for its completion, when one was raised.
HRESULT AskDelete(const std::string& native, const Process& process, std::optional<Callback>* asked) {
  auto s = StateOf(native);
  const CF_CONNECTION_KEY connection = s.item ? hub::ConnectionFor(native).value_or(0) : 0;
  // With no cloud state or no connected provider nobody has a say, and asked stays empty so that
  // Remove raises no completion.
  if (connection == 0) return S_OK;
  Callback c = Describe(CF_CALLBACK_TYPE_NOTIFY_DELETE, native, process);
  c.transfer = hub::NewTransferKey();
  c.flags = s.is_dir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0;
  Pending last = RaiseAndAwait(connection, c, Pending::Kind::kAckDelete);
  if (last.timed_out) return kTimedOut;
  if (last.state != Pending::State::kAnswered) return last.result;
  if (asked != nullptr) *asked = c;
  return S_OK;
}

// Carries what AskRename found out to the completion in Move. A connection of 0 means nobody was
// asked; target_in_scope then stays false.
struct Rename {
  CF_CONNECTION_KEY connection = 0;
  bool target_in_scope = false;
  std::string source_text;
  CF_TRANSFER_KEY transfer = 0;
};

// Asks the provider whether the item may move; `target_text` is the target as the provider
// sees it.
HRESULT AskRename(const std::string& source, const std::string& target, const std::string& target_text,
                  const Process& process, Rename* rename) {
  auto s = StateOf(source);
  rename->connection = s.item ? hub::ConnectionFor(source).value_or(0) : 0;
  if (rename->connection == 0) return S_OK;
  // In scope means under the same connection as the source; a target in another provider's root
  // counts as outside.
  rename->target_in_scope = hub::ConnectionFor(target).value_or(0) == rename->connection;
  rename->source_text = hub::VolumeRelative(source);
  Callback c = Describe(CF_CALLBACK_TYPE_NOTIFY_RENAME, source, process);
  c.transfer = rename->transfer = hub::NewTransferKey();
  c.flags = (s.is_dir ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0) | CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE |
            (rename->target_in_scope ? CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE : 0);
  c.text = target_text;
  Pending last = RaiseAndAwait(rename->connection, c, Pending::Kind::kAckRename);
  if (last.timed_out) return kTimedOut;
  if (last.state != Pending::State::kAnswered) return last.result;
  return S_OK;
}

}  // namespace

HRESULT Remove(const std::string& path, const Process& process) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  if (!StateOf(*native).exists) return ErrnoHr(ENOENT, "remove", *native);
  // Rights are checked before the provider is asked, so it is not troubled with a delete that
  // would be refused anyway.
  if (fs::FirstUndeletable(*native)) return Hr(fs::kErrorAccessDenied);
  std::optional<Callback> asked;
  if (HRESULT hr = AskDelete(*native, process, &asked); win32::FAILED(hr)) return hr;
  std::error_code ec;
  std::filesystem::remove_all(*native, ec);
  if (ec) return ErrnoHr(ec.value(), "remove", *native);
  if (asked) {
    // Reuses the callback described before the removal, since the item can no longer be examined;
    // the transfer key ties the completion to the question.
    asked->type = CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION;
    asked->request = hub::NewRequestKey();
    asked->flags = 0;
    hub::Raise(hub::ConnectionFor(*native).value_or(0), *asked);
  }
  return S_OK;
}

HRESULT Move(const std::string& from, const std::string& to, const Process& process, bool replace) {
  auto source = Native(from);
  if (!source) return HrOf(source.error());
  auto target = Native(to);
  if (!target) return HrOf(target.error());
  if (!StateOf(*source).exists) return ErrnoHr(ENOENT, "rename", *source);
  const auto there = StateOf(*target);
  // Without replace, anything at the target gives already-exists; with it, a file may be replaced
  // but a folder gives access-denied.
  if (there.exists && (!replace || there.is_dir)) return Hr(replace ? fs::kErrorAccessDenied : fs::kErrorAlreadyExists);
  // Replacing a file deletes it, which takes the right to delete it, as on Windows.
  if (!fs::MayDelete(*source) || !fs::MayAdd(*target, StateOf(*source).is_dir) ||
      (there.exists && !fs::MayDelete(*target))) {
    return Hr(fs::kErrorAccessDenied);
  }
  Rename rename;
  if (HRESULT hr = AskRename(*source, *target, VolumeRelativeText(to, *target), process, &rename); win32::FAILED(hr)) {
    return hr;
  }
  std::error_code ec;
  // An error here is not reported on its own: if the folder is still missing, the rename below
  // fails.
  std::filesystem::create_directories(std::filesystem::path(*target).parent_path(), ec);
  // The cloud state lives with the item, so it moves with it.
  if (::rename(source->c_str(), target->c_str()) != 0) return ErrnoHr(errno, "rename", *source);
  if (rename.target_in_scope) {
    // The item is described at its new path, and the text carries the old one, taken before the
    // move.
    Callback done = Describe(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, *target, process);
    done.transfer = rename.transfer;
    done.request = hub::NewRequestKey();
    done.text = rename.source_text;
    hub::Raise(rename.connection, done);
  }
  return S_OK;
}

HRESULT Recycle(const std::string& path, std::string* recycled, const Process& process) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  std::string volume = hub::VolumeOf(*native);
  // The path as given serves when the hub names no volume for the native one.
  if (volume.empty()) volume = fs::VolumeName(fs::Clean(path));
  if (volume.empty()) return win32::E_INVALIDARG;
  std::string target = fmt::format("{}\\$RECYCLE.BIN\\{}\\{}", volume, UserSid(), RecycleName(fs::Base(*native)));
  HRESULT hr = Move(path, target, process);
  if (win32::SUCCEEDED(hr) && recycled != nullptr) *recycled = target;
  return hr;
}

namespace {
HRESULT SetPin(const std::string& path, CF_PIN_STATE pin) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  win32::OpenRequest r;
  r.path = *native;
  r.access = win32::FILE_READ_ATTRIBUTES | win32::FILE_WRITE_ATTRIBUTES;
  r.share = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;
  r.flags = win32::FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE h = win32::OpenHandle(r);
  if (h == win32::INVALID_HANDLE_VALUE) return Hr(win32::GetLastError());
  // The recurse flag extends the pin state to everything below a folder.
  HRESULT hr = CfSetPinState(h, pin, CF_SET_PIN_FLAG_RECURSE, nullptr);
  win32::CloseHandle(h);
  return hr;
}
}  // namespace

HRESULT Pin(const std::string& path) { return SetPin(path, CF_PIN_STATE_PINNED); }
HRESULT Unpin(const std::string& path) { return SetPin(path, CF_PIN_STATE_UNPINNED); }

namespace {
HRESULT WriteAsApplication(const std::string& path, const std::string& data, int flags, const Process& process,
                           std::optional<std::int64_t> keptTime = std::nullopt) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  // O_APPEND asks for the narrower append right, so a file that may only grow can still be
  // appended to.
  DWORD rights = (flags & O_APPEND) ? win32::FILE_APPEND_DATA : win32::FILE_WRITE_DATA;
  if (!fs::MayOpen(*native, rights)) return Hr(fs::kErrorAccessDenied);
  // The file's data is brought in before writing, even when O_TRUNC is about to drop it. A missing
  // file fails here, so neither Write nor Append creates one.
  if (HRESULT hr = Hydrate(*native, process); win32::FAILED(hr)) return hr;
  if (HRESULT hr = WriteFile(*native, data, flags, keptTime); win32::FAILED(hr)) return hr;
  return ClearInSync(*native);
}
}  // namespace

HRESULT Write(const std::string& path, const std::string& data, const Process& process,
              std::optional<std::int64_t> keptTime) {
  return WriteAsApplication(path, data, O_TRUNC, process, keptTime);
}

HRESULT Append(const std::string& path, const std::string& data, const Process& process) {
  return WriteAsApplication(path, data, O_APPEND, process);
}

namespace {
// The new content in a temporary file beside the file, which is read (and so hydrated) first.
HRESULT WriteTempBeside(const std::string& native, const std::string& data, const Process& process,
                        std::string* temp) {
  if (HRESULT hr = Hydrate(native, process); win32::FAILED(hr)) return hr;
  *temp = fs::Join(fs::Dir(native), "~" + fs::Base(native) + ".tmp");
  // Saving adds the temporary file and replaces the old one with it.
  if (!fs::MayAdd(*temp, false) || !fs::MayDelete(native)) return Hr(fs::kErrorAccessDenied);
  // The temporary file is in the same folder, so the later rename stays within one file system.
  // O_TRUNC clears one left from before.
  return WriteFile(*temp, data, O_CREAT | O_TRUNC);
}

HRESULT RenameInPlace(const std::string& temp, const std::string& native) {
  // rename replaces the target in one step, so readers see the old content or the new. On failure
  // the temporary file is removed.
  if (::rename(temp.c_str(), native.c_str()) == 0) return S_OK;
  int err = errno;
  ::unlink(temp.c_str());
  return ErrnoHr(err, "rename", temp);
}
}  // namespace

// The provider is not asked about the replacement, and the file ends up as the temporary one,
// without the cloud state of the old.
HRESULT Save(const std::string& path, const std::string& data, const Process& process) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  std::string temp;
  if (HRESULT hr = WriteTempBeside(*native, data, process, &temp); win32::FAILED(hr)) return hr;
  return RenameInPlace(temp, *native);
}

// Sets the old file aside instead of overwriting it: a.txt becomes ~a.txt.old.tmp, the new content
// takes the name, and the old file is removed. Because Move and Remove do the first and last step,
// the provider of a cloud item is asked about both.
HRESULT SaveBySwap(const std::string& path, const std::string& data, const Process& process) {
  auto native = Native(path);
  if (!native) return HrOf(native.error());
  std::string temp;
  if (HRESULT hr = WriteTempBeside(*native, data, process, &temp); win32::FAILED(hr)) return hr;
  const std::string aside = fs::Join(fs::Dir(*native), "~" + fs::Base(*native) + ".old.tmp");
  if (HRESULT hr = Move(*native, aside, process); win32::FAILED(hr)) {
    ::unlink(temp.c_str());
    return hr;
  }
  if (HRESULT hr = RenameInPlace(temp, *native); win32::FAILED(hr)) return hr;
  return Remove(aside, process);
}

namespace {
// This program, as the acting process of its own changes.
Process ThisProgram() {
  Process p;
  p.pid = static_cast<std::uint32_t>(::getpid());
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator, so the text is built from its length; on failure both strings
  // stay empty.
  if (n > 0) p.image_path = p.command_line = std::string(buf, static_cast<std::size_t>(n));
  return p;
}

Status AsStatus(HRESULT hr) {
  if (win32::SUCCEEDED(hr)) return {};
  const DWORD code = win32::Win32CodeOf(hr);
  // A failure that has no Win32 code would carry code 0, which means success, so it is reported as
  // access denied.
  return fail(fs::SystemError(code != 0 ? code : win32::ERROR_ACCESS_DENIED));
}
}  // namespace

// Makes this program's own removes and renames ask the provider too. The gate only asks, and a
// refusal is returned as its status; it raises no completion callback. Turning it off installs an
// empty gate.
void NotifyOwnChanges(bool on) {
  if (!on) {
    fs::SetChangeGate({});
    return;
  }
  fs::SetChangeGate([](fs::GatedChange change, const std::string& from, const std::string& to) -> Status {
    if (change == fs::GatedChange::kRemove) return AsStatus(AskDelete(from, ThisProgram(), nullptr));
    Rename rename;
    return AsStatus(AskRename(from, to, hub::VolumeRelative(to), ThisProgram(), &rename));
  });
}

}  // namespace zx::platform::cfapi::driver
