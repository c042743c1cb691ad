/*
 * Keeps the process-wide state of connected providers, waiting requests, transfer keys and the
 * journal behind one mutex, and runs provider callbacks on separate threads. A request is
 * registered with Expect before its callback goes out through Raise, since an answer to an unknown
 * request is dropped; Await then blocks until Update changes its state, the caller's own check
 * succeeds or the deadline passes. Changes that matter to waiters raise a shared counter, so none
 * is lost while a waiter looks at the file with the mutex released. Disconnecting first bars new
 * callbacks, then waits for those in flight, and only then removes the connection and fails its
 * open requests.
 */
#include "platform/cfapi/hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/driver_socket.hpp"
#include "platform/cfapi/item.hpp"
#include "platform/cfapi/registry.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/find.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi {
namespace {

// One provider attached to one sync root. The entry stays in the map while it is closing, so that
// callbacks still running can send their answers.
struct Connection {
  CF_CONNECTION_KEY key = 0;
  SyncRootRecord root;
  std::vector<CF_CALLBACK_REGISTRATION> table;
  LPCVOID context = nullptr;
  CF_CONNECT_FLAGS flags = 0;
  // Callbacks queued or running. Raise adds one before queueing and the job takes it away after
  // the provider returns.
  int in_flight = 0;
  bool closing = false;  // disconnecting: raises no more callbacks
};

// Callbacks run on threads of their own, never the thread that caused them, and a callback that
// blocks does not hold back the others: an idle thread takes the next one, or a new thread is
// started for it.
class CallbackThreads {
 public:
  // With one idle thread, a first job makes the queue 1 long, which is not more than 1, so that
  // thread is woken. A second job arriving before it wakes makes the queue 2 long and starts a new
  // thread.
  void Run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Idle threads that have not woken yet are counted against the jobs already waiting.
    if (jobs_.size() > static_cast<std::size_t>(idle_)) {
      // Nothing joins these threads: they loop for the life of the process, and so does the hub
      // they belong to.
      std::thread(&CallbackThreads::Loop, this).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void Loop() {
    on_callback_thread = true;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      // Lowered only once the thread has woken and holds the mutex again, so idle_ may still count
      // a thread that is about to take a job.
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs without the mutex, so it may block or queue further callbacks without
      // stopping other threads.
      lock.unlock();
      job();
      lock.lock();
    }
  }

 public:
  static thread_local bool on_callback_thread;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  int idle_ = 0;                            // guarded by mu_
};
thread_local bool CallbackThreads::on_callback_thread = false;

struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  std::map<CF_CONNECTION_KEY, Connection> connections;  // guarded by mu
  std::map<CF_REQUEST_KEY, hub::Pending> pending;        // guarded by mu
  struct Transfer {
    CF_CONNECTION_KEY connection;
    std::string native;
  };
  std::map<CF_TRANSFER_KEY, Transfer> transfer_keys;  // guarded by mu
  std::vector<JournalEntry> journal;                  // guarded by mu
  CallbackFaults faults;                              // guarded by mu
  // Starts at 1 and serves connection, request and transfer keys alike, so no two kinds share a
  // value within the process. Keys are never 0, which lets a request key of 0 mean that there is
  // no request.
  std::atomic<std::int64_t> next_key{1};
  CallbackThreads threads;
  // Counts the changes waiters are woken for, so that one that happens while a waiter looks
  // at the file is not missed.
  std::uint64_t changes = 0;  // guarded by mu

  // Under mu.
  void Changed() {
    ++changes;
    cv.notify_all();
  }
};

Hub& TheHub() {
  static Hub* hub = new Hub;  // callback threads may outlive static destruction
  return *hub;
}

std::int64_t NextKey() {
  // Keys of different programs differ, so that a key taken in one is refused in another.
  return (static_cast<std::int64_t>(::getpid()) << 24) + TheHub().next_key.fetch_add(1);
}

// Makes a GUID-shaped name from an FNV-1a hash of the volume name. Letters are upper-cased first,
// so "c:" and "C:" give the same name, and nothing has to be stored to get it again.
std::string GuidOfVolume(const std::string& volume) {
  std::uint32_t h = 2166136261u;
  for (char c : volume) h = (h ^ static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)))) * 16777619u;
  // The last group is cut to 48 bits to fit its 12 hex digits; the multiplication comes before the
  // mask.
  return fmt::format("\\\\?\\Volume{{{:08x}-{:04x}-{:04x}-8000-{:012x}}}\\", h, h & 0xffff, (h >> 16) & 0xffff,
                     static_cast<std::uint64_t>(h) * 2654435761u & 0xffffffffffffull);
}

// Text that cannot be converted becomes an empty string, so the callback still goes out.
std::u16string Wide(const std::string& text) { return win32::ToWide(text).value_or(u""); }

// Calls one callback with records that live for the call only.
void Call(const Connection& conn, CF_CALLBACK entry, const hub::Callback& c, const CallbackFaults& faults) {
  const std::string windows_path = hub::VolumeRelative(c.native);
  const std::string volume = hub::VolumeOf(c.native);
  // The records below point into these strings, so they have to stay in scope until the callback
  // returns.
  std::u16string guid = Wide(GuidOfVolume(volume)), dos = Wide(volume), path = Wide(windows_path);
  std::u16string image = Wide(c.process.image_path), command = Wide(c.process.command_line), empty;
  std::u16string text = Wide(c.text);

  CF_PROCESS_INFO process{};
  process.StructSize = sizeof process;
  process.ProcessId = c.process.pid;
  process.ImagePath = image.c_str();
  process.PackageName = empty.c_str();
  process.ApplicationId = empty.c_str();
  process.CommandLine = command.c_str();
  process.SessionId = 1;

  CF_CALLBACK_INFO info{};
  info.StructSize = sizeof info;
  info.ConnectionKey = conn.key;
  info.CallbackContext = const_cast<PVOID>(conn.context);
  info.VolumeGuidName = guid.c_str();
  info.VolumeDosName = dos.c_str();
  // Taken from the volume's name, so it is steady within one run; std::hash promises no more than
  // that.
  info.VolumeSerialNumber = static_cast<DWORD>(std::hash<std::string>{}(volume));
  info.SyncRootFileId.QuadPart = conn.root.root_file_id;
  info.SyncRootIdentity = conn.root.identity.data();
  info.SyncRootIdentityLength = static_cast<DWORD>(conn.root.identity.size());
  info.FileId.QuadPart = c.file_id;
  info.FileSize.QuadPart = c.file_size;
  // The pointer refers to the identity inside c, which the queued job owns until the call ends.
  // Without an identity the fields stay null and 0.
  if (c.has_identity && !faults.no_identity) {
    info.FileIdentity = c.identity.data();
    info.FileIdentityLength = static_cast<DWORD>(c.identity.size());
  }
  // Full path and process details are given only to a provider that asked for them when
  // connecting; otherwise the pointers stay null.
  if (conn.flags & CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH) info.NormalizedPath = path.c_str();
  info.TransferKey = faults.zero_transfer_key ? 0 : c.transfer;
  if ((conn.flags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) && !faults.no_process_info) info.ProcessInfo = &process;
  info.RequestKey = c.request;

  CF_CALLBACK_PARAMETERS params{};
  switch (c.type) {
    case CF_CALLBACK_TYPE_FETCH_DATA:
      params.ParamSize = kFetchDataParamSize;
      params.FetchData.Flags = c.flags;
      params.FetchData.RequiredFileOffset.QuadPart = c.offset;
      params.FetchData.RequiredLength.QuadPart = c.length;
      // The optional range repeats the required one, so the provider is offered nothing beyond
      // what is needed.
      params.FetchData.OptionalFileOffset.QuadPart = c.offset;
      params.FetchData.OptionalLength.QuadPart = c.length;
      break;
    case CF_CALLBACK_TYPE_CANCEL_FETCH_DATA:
      params.ParamSize = kCancelFetchDataParamSize;
      params.Cancel.Flags = c.flags;
      params.Cancel.FileOffset.QuadPart = c.offset;
      params.Cancel.Length.QuadPart = c.length;
      break;
    case CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS:
      params.ParamSize = kFetchPlaceholdersParamSize;
      params.FetchPlaceholders.Flags = c.flags;
      params.FetchPlaceholders.Pattern = text.c_str();
      break;
    case CF_CALLBACK_TYPE_NOTIFY_RENAME:
      params.ParamSize = kPathParamSize;
      params.Rename.Flags = c.flags;
      params.Rename.TargetPath = text.c_str();
      break;
    case CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION:
      params.ParamSize = kPathParamSize;
      params.RenameCompletion.Flags = c.flags;
      params.RenameCompletion.SourcePath = text.c_str();
      break;
    default:  // the kinds whose variant is its flags alone
      params.ParamSize = kFlagsOnlyParamSize;
      params.Delete.Flags = c.flags;
      break;
  }
  // Added as a signed number so that a fault can also shrink the size: 16 with a delta of -4 is
  // sent as 12.
  params.ParamSize = static_cast<DWORD>(static_cast<int>(params.ParamSize) + faults.param_size_delta);
  entry(&info, &params);
}

}  // namespace

namespace hub {

// Picks the innermost open connection. With roots "/s" and "/s/in", the file "/s/in/f" belongs to
// the second.
std::optional<CF_CONNECTION_KEY> ConnectionFor(const std::string& native) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  const Connection* best = nullptr;
  for (const auto& [key, conn] : h.connections) {
    if (conn.closing) continue;
    const std::string& root = conn.root.native;
    // The slash check keeps a sibling with a longer name out: "/s/inner" is not inside "/s/in".
    bool inside = native == root || (native.size() > root.size() && native.starts_with(root) && native[root.size()] == '/');
    if (inside && (best == nullptr || root.size() > best->root.native.size())) best = &conn;
  }
  if (best == nullptr) return std::nullopt;
  return best->key;
}

// Fills in what the file itself can tell. If it cannot be opened, the record is left as the caller
// made it.
void Describe(Callback& c) {
  int fd = ::open(c.native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    c.file_id = static_cast<std::int64_t>(st.st_ino);
    c.file_size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  }
  // The first test is for a failed read, the second for a file without a cloud item; in both cases
  // the callback goes out without an identity.
  if (auto item = win32::ReadCloudItem(fd); item && *item) {
    c.has_identity = true;
    c.identity = (*item)->identity;
  }
  ::close(fd);
}

namespace {
// The registration's form of the path: the root as registered, then the rest with backslashes.
std::string WindowsPath(const std::string& native) {
  auto roots = LoadSyncRoots();
  // Without the registrations, or outside every root, the native path is returned unchanged.
  if (!roots) return native;
  auto root = RootOf(*roots, native);
  if (!root) return native;
  // For a root "/data/sync" registered as "D:\Sync", the file "/data/sync/a/b.txt" leaves
  // "/a/b.txt" and becomes "D:\Sync\a\b.txt".
  std::string rest = native.substr(root->native.size());
  for (char& ch : rest) {
    if (ch == '/') ch = '\\';
  }
  return root->path + rest;
}
}  // namespace

std::string VolumeOf(const std::string& native) { return fs::VolumeName(WindowsPath(native)); }

std::string VolumeRelative(const std::string& native) {
  std::string path = WindowsPath(native);
  return path.substr(fs::VolumeName(path).size());
}

// Queues a callback and returns without waiting for it. False means that nothing was queued: the
// connection is unknown or closing, or its table has no entry for this type, so no answer will
// come.
bool Raise(CF_CONNECTION_KEY key, Callback c) {
  auto& h = TheHub();
  std::unique_lock lock(h.mu);
  auto it = h.connections.find(key);
  if (it == h.connections.end() || it->second.closing) return false;
  CF_CALLBACK entry = nullptr;
  for (const auto& row : it->second.table) {
    // The search does not stop at the first match, so the last row for a type wins.
    if (row.Type == c.type) entry = row.Callback;
  }
  if (entry == nullptr) return false;
  // Counted under the same lock as the closing check, so a disconnect either stops this callback
  // or waits for it.
  ++it->second.in_flight;
  JournalEntry e;
  e.kind = JournalEntry::Kind::kCallback;
  e.type = c.type;
  e.path = c.native;
  e.connection = key;
  e.transfer = c.transfer;
  e.request = c.request;
  e.flags = c.flags;
  e.offset = c.offset;
  e.length = c.length;
  // The faults are fixed when the callback is raised; a later change does not touch one already
  // queued.
  CallbackFaults faults = h.faults;
  // A copy lives for the call: a disconnect waits for it before the connection goes.
  Connection conn = it->second;
  lock.unlock();
  h.threads.Run([&h, conn = std::move(conn), entry, c = std::move(c), faults, e]() mutable {
    e.thread = std::this_thread::get_id();
    // Recorded before the provider is called, so the callback stands in the journal ahead of the
    // answers it leads to.
    Record(e);
    Call(conn, entry, c, faults);
    std::lock_guard done(h.mu);
    if (auto found = h.connections.find(conn.key); found != h.connections.end()) --found->second.in_flight;
    // Wakes a disconnect that waits for the count to reach 0, and also the waiters in Await.
    h.Changed();
  });
  return true;
}

CF_TRANSFER_KEY NewTransferKey() { return NextKey(); }
CF_REQUEST_KEY NewRequestKey() { return NextKey(); }

void Expect(const Pending& p) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  h.pending[p.request] = p;
}

// Returns the request's last state. If done ended the wait, that state may still be kOpen; the
// request is forgotten either way, and later answers find nothing. A request that is not
// registered gives a default Pending at once.
Pending Await(CF_REQUEST_KEY request, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& done) {
  auto& h = TheHub();
  std::unique_lock lock(h.mu);
  auto open = [&] {
    auto it = h.pending.find(request);
    return it != h.pending.end() && it->second.state == Pending::State::kOpen;
  };
  while (open()) {
    // Read before the mutex is released: if a change comes while done runs, the counter no longer
    // equals seen and the wait below returns at once.
    const std::uint64_t seen = h.changes;
    lock.unlock();
    // Runs without the mutex, so done may read the file or call hub functions that lock it.
    bool finished = done && done();
    lock.lock();
    // The state is read again because an answer may have come while the mutex was free.
    if (finished || !open()) break;
    if (!h.cv.wait_until(lock, deadline, [&] { return h.changes != seen; }) && open()) {
      lock.unlock();
      // One last look at the deadline, so that data which has just arrived is not reported as a
      // timeout.
      finished = done && done();
      lock.lock();
      if (!finished && open()) {
        auto& p = h.pending[request];
        p.state = Pending::State::kCancelled;
        p.timed_out = true;
      }
      break;
    }
  }
  Pending last;
  if (auto it = h.pending.find(request); it != h.pending.end()) {
    last = it->second;
    // A cancelled request is remembered, so that its provider's late answers are told why they
    // are refused.
    if (last.state != Pending::State::kCancelled) h.pending.erase(it);
  }
  return last;
}

// Runs the change under the hub's mutex, which is not recursive, so the function passed in must
// not call back into the hub. Returns false if the request is unknown.
bool Update(CF_REQUEST_KEY request, const std::function<void(Pending&)>& change) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  auto it = h.pending.find(request);
  if (it == h.pending.end()) return false;
  change(it->second);
  h.Changed();
  return true;
}

// For changes the hub does not hold itself, such as bytes written to a file: waiters run their own
// check again.
void Notify() {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  h.Changed();
}

// Returns copies, so a request listed here may already have been answered when the caller looks at
// it.
std::vector<Pending> OpenRequestsOf(const std::string& native, Pending::Kind kind) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  std::vector<Pending> out;
  for (const auto& [key, p] : h.pending) {
    if (p.native == native && p.kind == kind && p.state == Pending::State::kOpen) out.push_back(p);
  }
  return out;
}

void KeepTransferKey(CF_TRANSFER_KEY key, CF_CONNECTION_KEY connection, const std::string& native) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  h.transfer_keys[key] = {connection, native};
}

// A key used with another connection is treated like an unknown one.
std::optional<std::string> TransferKeyFile(CF_TRANSFER_KEY key, CF_CONNECTION_KEY connection) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  auto it = h.transfer_keys.find(key);
  if (it == h.transfer_keys.end() || it->second.connection != connection) return std::nullopt;
  return it->second.native;
}

void DropTransferKey(CF_TRANSFER_KEY key) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  h.transfer_keys.erase(key);
}

// Stays true while a connection is closing, because callbacks in flight must still be able to
// answer through CfExecute.
bool Connected(CF_CONNECTION_KEY key) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  return h.connections.contains(key);
}

// Locks the hub's mutex, so it must not be called with that mutex held. The journal grows until
// ClearJournal.
void Record(JournalEntry e) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  h.journal.push_back(std::move(e));
}

}  // namespace hub

std::vector<JournalEntry> Journal() {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  return h.journal;
}

void ClearJournal() {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  h.journal.clear();
}

void SetCallbackFaults(const CallbackFaults& faults) {
  auto& h = TheHub();
  std::lock_guard lock(h.mu);
  h.faults = faults;
}

bool OnCallbackThread() { return CallbackThreads::on_callback_thread; }

// Attaches a provider to a registered root. The path has to be the root itself; a folder beneath
// it is refused.
HRESULT CfConnectSyncRoot(LPCWSTR SyncRootPath, const CF_CALLBACK_REGISTRATION* CallbackTable, LPCVOID CallbackContext,
                          CF_CONNECT_FLAGS ConnectFlags, CF_CONNECTION_KEY* ConnectionKey) {
  if (ConnectionKey == nullptr || CallbackTable == nullptr) return win32::E_INVALIDARG;
  *ConnectionKey = 0;
  auto native = NativeOf(SyncRootPath);
  if (!native) return HrOf(native.error());
  auto roots = LoadSyncRoots();
  if (!roots) return HrOf(roots.error());
  std::optional<SyncRootRecord> root;
  for (const auto& r : *roots) {
    if (r.native == *native) root = r;
  }
  if (!root) return kNotUnderSyncRoot;

  Connection conn;
  conn.root = *root;
  conn.context = CallbackContext;
  conn.flags = ConnectFlags;
  // The table ends at its CF_CALLBACK_TYPE_NONE row; a runaway table is refused.
  for (std::size_t i = 0;; ++i) {
    // Rows 0 to 64 are read, so the closing row must be among the first 65.
    if (i > 64) return win32::E_INVALIDARG;
    if (CallbackTable[i].Type == CF_CALLBACK_TYPE_NONE) break;
    conn.table.push_back(CallbackTable[i]);
  }
  auto& h = TheHub();
  // Held from the duplicate check to the insertion, so two calls for the same root cannot both
  // succeed. A closing connection still counts as connected.
  std::lock_guard lock(h.mu);
  for (const auto& [key, other] : h.connections) {
    if (other.root.native == root->native) return Hr(fs::kErrorCloudFileAlreadyConnected);
  }
  conn.key = NextKey();
  *ConnectionKey = conn.key;
  h.connections.emplace(conn.key, std::move(conn));
  // From now on a plain find of an on-demand folder asks this program's provider for it.
  win32::SetFolderPopulator([](const std::string& folder) -> DWORD {
    HRESULT hr = driver::Populate(folder);
    if (win32::SUCCEEDED(hr)) return win32::ERROR_SUCCESS;
    DWORD code = win32::Win32CodeOf(hr);
    // A failure without a Win32 code must not come out as 0, which the caller would take for
    // success.
    return code != 0 ? code : fs::kErrorCloudFileUnsuccessful;
  });
  // Windows acts where the provider runs: tests that drive it from outside reach it here.
  driver::ServeWhenAsked();
  // Only the exact value "1" turns this on.
  if (const char* own = std::getenv("ZX_CFAPI_NOTIFY_OWN_CHANGES"); own != nullptr && std::string_view(own) == "1") {
    driver::NotifyOwnChanges(true);
  }
  return win32::S_OK;
}

// Blocks until the connection's callbacks have returned. It must not be called from one of them,
// since it would then wait for itself.
HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY ConnectionKey) {
  auto& h = TheHub();
  std::unique_lock lock(h.mu);
  auto it = h.connections.find(ConnectionKey);
  if (it == h.connections.end() || it->second.closing) return win32::E_INVALIDARG;
  // New callbacks are refused from here on; those in flight end first.
  it->second.closing = true;
  // The wait releases the mutex, so running callbacks can answer and finish. The iterator stays
  // valid meanwhile: map changes elsewhere do not affect it, and the closing flag keeps a second
  // disconnect from erasing this entry.
  h.cv.wait(lock, [&] { return it->second.in_flight == 0; });
  h.connections.erase(it);
  // The requests left without a provider fail as they would when it stops.
  for (auto& [key, p] : h.pending) {
    // Requests already answered, failed or cancelled keep their outcome.
    if (p.connection == ConnectionKey && p.state == hub::Pending::State::kOpen) {
      p.state = hub::Pending::State::kFailed;
      p.result = Hr(fs::kErrorCloudFileProviderNotRunning);
    }
  }
  std::erase_if(h.transfer_keys, [&](const auto& kv) { return kv.second.connection == ConnectionKey; });
  // Wakes the waiters in Await, so they see the failure now and not at their deadline.
  h.Changed();
  return win32::S_OK;
}

}  // namespace zx::platform::cfapi
