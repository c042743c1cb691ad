/*
 * Models Windows completion ports and overlapped directory reads on top of Watch. A registry maps
 * handle values to ports and to folder watches. Each folder watch has a thread that moves changes
 * from its Watch into a backlog; TryComplete pairs that backlog with the caller's pending read and
 * queues a packet, which GetQueuedCompletionStatus takes out. Where both locks are needed, the
 * registry's is taken before the port's, and threads are joined with neither held.
 */
#include "platform/dirchanges/port.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::dirchanges {

namespace w = platform::win32;

namespace {

// A finished read or a posted wake-up. `error` becomes the last error of the call that takes the
// packet out and decides between TRUE and FALSE.
struct Packet {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  DWORD error = w::ERROR_SUCCESS;
};

// Shared by the registry, its folder watches and the calls using it, so it outlives its removal
// from the registry. `closed` is set once and never cleared.
struct Port {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Packet> packets;  // guarded by mu
  bool closed = false;         // guarded by mu
};

// Borrowed from the caller: buffer and OVERLAPPED must stay valid until the read completes,
// because the reader thread may be the one that fills the buffer.
struct PendingRead {
  char* buf;
  DWORD len;
  OVERLAPPED* ov;
};

// One folder handle associated with a port. Everything below `port` is guarded by port->mu.
struct FolderWatch {
  std::shared_ptr<Port> port;
  ULONG_PTR key = 0;
  // Weak, so that the association does not keep the file open; its expiry is how a closed handle
  // is noticed.
  std::weak_ptr<w::OpenFile> file;
  std::string folder;
  // The resolved, cleaned path, by which different spellings of one folder compare equal.
  std::string native;
  std::unique_ptr<Watch> watch;  // opened by the first read
  std::thread reader;
  std::deque<Record> backlog;
  std::optional<std::string> raw;  // bytes a test hands over as the next read's
  // Changes were dropped: the next completion discards the backlog too.
  bool lost = false;
  // Set by the reader when the root is gone and never cleared, so every later read is refused.
  bool gone = false;
  std::optional<PendingRead> pending;

  // Close must come first: it ends the blocked Read, which lets ReadLoop return and the join
  // finish. Never run this with port->mu held, since ReadLoop takes that mutex on its way out.
  ~FolderWatch() {
    if (watch) watch->Close();
    if (reader.joinable()) reader.join();
  }
};

// `mu` guards the maps and the counter, not the state inside a port or folder watch.
struct PortRegistry {
  std::mutex mu;
  std::map<std::uintptr_t, std::shared_ptr<Port>> ports;
  std::map<std::uintptr_t, std::shared_ptr<FolderWatch>> folders;  // by folder handle
  // Port handles live apart from the file handles' numbers.
  std::uintptr_t next_port = 0x7F000000;
};

PortRegistry& ThePorts() {
  static PortRegistry r;
  return r;
}

std::uintptr_t HandleKey(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

// Sets the last error and passes the value through, so that a failure is a single return
// statement.
template <typename T>
T FailWith(DWORD code, T value) {
  w::SetLastError(code);
  return value;
}

// The caller holds port.mu. One packet can serve only one waiter, so waking one is enough.
void Post(Port& port, Packet packet) {
  port.packets.push_back(packet);
  port.ready.notify_one();
}

// Lays records into the read's buffer as FILE_NOTIFY_INFORMATION; how many bytes were used, or
// none when not even the first record fits.
std::optional<DWORD> Fill(const PendingRead& read, std::deque<Record>& backlog) {
  // `offset` is where the next record starts, `last` where the previous one did, and `end` counts
  // the bytes used without the padding after the final record.
  DWORD offset = 0;
  std::optional<DWORD> last;
  DWORD end = 0;
  while (!backlog.empty()) {
    auto name = w::ToWide(backlog.front().name);
    if (!name) {  // not text the system could have named
      backlog.pop_front();
      continue;
    }
    DWORD name_bytes = static_cast<DWORD>(name->size() * sizeof(WCHAR));
    // Rounds up to a multiple of 4 so that the next record starts aligned: a name of 3 characters
    // takes 12 + 6 = 18 bytes, and the next record begins 20 bytes on.
    DWORD size = (kNotifyHeaderSize + name_bytes + 3) & ~DWORD{3};
    // Measured without padding, so a record may end exactly at the buffer's end. With 64 bytes and
    // 8-character names (28 bytes each), the records at 0 and 28 fit; the third would reach 84 and
    // stays in the backlog.
    if (offset + kNotifyHeaderSize + name_bytes > read.len) break;
    // The previous record is linked only now that its successor is known to fit. The last one
    // keeps the 0 from its header, which marks the end of the chain.
    if (last) {
      DWORD next = offset - *last;
      std::memcpy(read.buf + *last, &next, sizeof next);
    }
    DWORD header[3] = {0, static_cast<DWORD>(backlog.front().action), name_bytes};
    std::memcpy(read.buf + offset, header, sizeof header);
    std::memcpy(read.buf + offset + kNotifyHeaderSize, name->data(), name_bytes);
    last = offset;
    end = offset + kNotifyHeaderSize + name_bytes;
    offset += size;
    backlog.pop_front();
  }
  // Also reached when every name was dropped above; the backlog is then empty.
  if (!last) return std::nullopt;
  return end;
}

// Completes the pending read when there is something to hand over. Port mutex held.
void TryComplete(FolderWatch& fw) {
  // With no read waiting, nothing is consumed: backlog and flags stay for the next read.
  if (!fw.pending) return;
  Packet packet{0, fw.key, fw.pending->ov, w::ERROR_SUCCESS};
  // Comes before the other cases, so once the folder is gone its leftover records are no longer
  // handed out.
  if (fw.gone) {
    packet.error = w::ERROR_ACCESS_DENIED;
  } else if (fw.raw) {
    // Bytes beyond the caller's buffer are cut off, and the reset below drops them for good.
    const std::size_t n = std::min<std::size_t>(fw.raw->size(), fw.pending->len);
    std::memcpy(fw.pending->buf, fw.raw->data(), n);
    packet.bytes = static_cast<DWORD>(n);
    fw.raw.reset();
  } else if (!fw.lost && fw.backlog.empty()) {
    return;
  } else if (!fw.lost) {
    auto bytes = Fill(*fw.pending, fw.backlog);
    if (bytes) {
      packet.bytes = *bytes;
    } else {
      fw.lost = true;  // a record larger than the whole buffer: the system reports it lost
    }
  }
  // A loss outweighs single records: the whole backlog goes, as a caller told of it has to look at
  // the folder afresh anyway.
  if (fw.lost) {
    fw.lost = false;
    fw.backlog.clear();
  }
  // Cleared under the same lock as the post, so a caller that has received the packet can start
  // its next read at once.
  fw.pending.reset();
  Post(*fw.port, packet);
}

// Body of the reader thread. The plain pointer is enough because ~FolderWatch joins the thread
// before the object goes.
void ReadLoop(FolderWatch* fw) {
  for (;;) {
    // Blocks without the port's lock; otherwise no call on the port could proceed while the folder
    // is quiet.
    auto changes = fw->watch->Read(Context::background());
    std::lock_guard lock(fw->port->mu);
    if (!changes) {
      if (changes.error().is(kErrRootGone)) {
        fw->gone = true;
        TryComplete(*fw);
      }
      // A closed watch ends the thread here as well, without completing anything.
      return;
    }
    if (changes->overflow) {
      fw->lost = true;
    } else {
      fw->backlog.insert(fw->backlog.end(), changes->records.begin(), changes->records.end());
    }
    TryComplete(*fw);
  }
}

// Folder watches whose handle was closed stop; they are handed back to be ended outside the lock.
std::vector<std::shared_ptr<FolderWatch>> TakeClosed(PortRegistry& r) {
  std::vector<std::shared_ptr<FolderWatch>> done;
  for (auto it = r.folders.begin(); it != r.folders.end();) {
    if (it->second->file.expired()) {
      done.push_back(std::move(it->second));
      it = r.folders.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

// Closing a file handle triggers nothing here by itself; closed ones are swept on lookups and
// associations. Sweeping before the search also keeps a new file with a reused handle value from
// finding the old watch.
std::shared_ptr<FolderWatch> FolderOf(HANDLE h) {
  auto& r = ThePorts();
  std::vector<std::shared_ptr<FolderWatch>> closed;
  std::shared_ptr<FolderWatch> found;
  {
    std::lock_guard lock(r.mu);
    closed = TakeClosed(r);
    auto it = r.folders.find(HandleKey(h));
    if (it != r.folders.end()) found = it->second;
  }
  return found;  // `closed` ends its watches here, without the registry's lock
}

// Only records the association. The tree is not opened yet, because the filter comes with the
// first read.
HANDLE Associate(HANDLE file_handle, HANDLE port_handle, ULONG_PTR key) {
  auto file = w::FileOfHandle(file_handle);
  if (!file) return FailWith<HANDLE>(w::ERROR_INVALID_HANDLE, nullptr);
  if (!file->is_dir) return FailWith<HANDLE>(w::ERROR_INVALID_PARAMETER, nullptr);
  auto native = platform::fs::Resolve(file->path);
  if (!native) return FailWith<HANDLE>(w::CodeOf(native.error()), nullptr);
  auto fw = std::make_shared<FolderWatch>();
  fw->key = key;
  fw->file = file;
  fw->folder = file->path;
  fw->native = platform::fs::Clean(*native);
  auto& r = ThePorts();
  // Declared before the lock, hence destroyed after it is released: the old watches join their
  // threads without the registry's mutex.
  std::vector<std::shared_ptr<FolderWatch>> closed;
  std::lock_guard lock(r.mu);
  closed = TakeClosed(r);
  auto port = r.ports.find(HandleKey(port_handle));
  if (port == r.ports.end()) return FailWith<HANDLE>(w::ERROR_INVALID_HANDLE, nullptr);
  // A handle can be associated once; a second attempt is refused even for another port.
  if (r.folders.contains(HandleKey(file_handle))) return FailWith<HANDLE>(w::ERROR_INVALID_PARAMETER, nullptr);
  fw->port = port->second;
  r.folders.emplace(HandleKey(file_handle), std::move(fw));
  w::SetLastError(w::ERROR_SUCCESS);
  return port_handle;
}

}  // namespace

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey, DWORD) {
  // A real file handle means association. Without one, only creating a new port is left, and
  // naming an existing port then makes no sense.
  if (FileHandle != w::INVALID_HANDLE_VALUE) return Associate(FileHandle, ExistingCompletionPort, CompletionKey);
  if (ExistingCompletionPort != nullptr) return FailWith<HANDLE>(w::ERROR_INVALID_PARAMETER, nullptr);
  auto& r = ThePorts();
  std::lock_guard lock(r.mu);
  auto id = r.next_port;
  // Values only move up (0x7F000000, then 0x7F000004), so a closed port's handle is never given to
  // another port.
  r.next_port += 4;
  r.ports.emplace(id, std::make_shared<Port>());
  w::SetLastError(w::ERROR_SUCCESS);
  return reinterpret_cast<HANDLE>(id);
}

namespace {

// Returns a shared copy, which keeps the port alive if another thread closes it meanwhile.
std::shared_ptr<Port> PortOf(HANDLE h) {
  auto& r = ThePorts();
  std::lock_guard lock(r.mu);
  auto it = r.ports.find(HandleKey(h));
  return it == r.ports.end() ? nullptr : it->second;
}

}  // namespace

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov) {
  auto port = PortOf(CompletionPort);
  if (!port) return FailWith<BOOL>(w::ERROR_INVALID_HANDLE, w::FALSE);
  std::lock_guard lock(port->mu);
  Post(*port, {bytes, key, ov, w::ERROR_SUCCESS});
  w::SetLastError(w::ERROR_SUCCESS);
  return w::TRUE;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** ov,
                               DWORD dwMilliseconds) {
  if (bytes == nullptr || key == nullptr || ov == nullptr) return FailWith<BOOL>(w::ERROR_INVALID_PARAMETER, w::FALSE);
  *ov = nullptr;
  auto port = PortOf(CompletionPort);
  if (!port) return FailWith<BOOL>(w::ERROR_INVALID_HANDLE, w::FALSE);
  std::unique_lock lock(port->mu);
  // Includes `closed`, so that closing the port also wakes waiters that have no packet coming.
  auto has_packet = [&] { return port->closed || !port->packets.empty(); };
  // Taken as a number, INFINITE would be a wait of about 49.7 days, so it needs its own branch.
  if (dwMilliseconds == INFINITE) {
    port->ready.wait(lock, has_packet);
  } else if (!port->ready.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), has_packet)) {
    return FailWith<BOOL>(w::WAIT_TIMEOUT, w::FALSE);
  }
  // Checked before the queue: packets still waiting when the port closes are not handed out.
  if (port->closed) return FailWith<BOOL>(w::ERROR_ABANDONED_WAIT_0, w::FALSE);
  Packet p = port->packets.front();
  port->packets.pop_front();
  *bytes = p.bytes;
  *key = p.key;
  *ov = p.ov;
  // The outputs are filled for a failed read too, so the caller can tell which one failed.
  w::SetLastError(p.error);
  return p.error == w::ERROR_SUCCESS ? w::TRUE : w::FALSE;
}

BOOL ReadDirectoryChangesW(HANDLE hDirectory, void* lpBuffer, DWORD nBufferLength, BOOL bWatchSubtree,
                           DWORD dwNotifyFilter, DWORD* lpBytesReturned, OVERLAPPED* lpOverlapped,
                           void* lpCompletionRoutine) {
  if (lpOverlapped == nullptr || lpBytesReturned != nullptr || lpCompletionRoutine != nullptr || !bWatchSubtree ||
      lpBuffer == nullptr || nBufferLength < kNotifyHeaderSize || dwNotifyFilter == 0) {
    return FailWith<BOOL>(w::ERROR_INVALID_PARAMETER, w::FALSE);
  }
  auto fw = FolderOf(hDirectory);
  if (!fw) {
    // Tells an open file that was never associated from a handle that is no file at all.
    return FailWith<BOOL>(w::FileOfHandle(hDirectory) ? w::ERROR_INVALID_PARAMETER : w::ERROR_INVALID_HANDLE, w::FALSE);
  }
  bool opened;
  {
    // Refuses hopeless reads before the costly walk of the tree.
    std::lock_guard lock(fw->port->mu);
    if (fw->gone) return FailWith<BOOL>(w::ERROR_ACCESS_DENIED, w::FALSE);
    if (fw->pending) return FailWith<BOOL>(w::ERROR_INVALID_PARAMETER, w::FALSE);
    opened = fw->watch != nullptr;
  }
  if (!opened) {
    // The first read decides what the handle watches; the tree is walked outside the port's lock.
    auto watch = Watch::Open(fw->folder, dwNotifyFilter);
    if (!watch) return FailWith<BOOL>(w::CodeOf(watch.error()), w::FALSE);
    std::lock_guard lock(fw->port->mu);
    // Another thread may have opened the watch while the lock was free; the spare one is then
    // dropped.
    if (!fw->watch) {
      fw->watch = std::move(*watch);
      fw->reader = std::thread(ReadLoop, fw.get());
    }
  }
  std::lock_guard lock(fw->port->mu);
  // Asked again because the lock was released since the first check.
  if (fw->pending) return FailWith<BOOL>(w::ERROR_INVALID_PARAMETER, w::FALSE);
  fw->pending = PendingRead{static_cast<char*>(lpBuffer), nBufferLength, lpOverlapped};
  // Waiting changes, or a folder that has gone, complete the read right here. The call still
  // reports it as pending, and the result comes through the port.
  TryComplete(*fw);
  w::SetLastError(w::ERROR_IO_PENDING);
  return w::TRUE;
}

BOOL CancelIo(HANDLE hFile) {
  auto fw = FolderOf(hFile);
  // An open file without an association has nothing to cancel, which counts as success.
  if (!fw) return FailWith<BOOL>(w::FileOfHandle(hFile) ? w::ERROR_SUCCESS : w::ERROR_INVALID_HANDLE,
                                 w::FileOfHandle(hFile) ? w::TRUE : w::FALSE);
  std::lock_guard lock(fw->port->mu);
  if (fw->pending) {
    // Posted before the reset, since the packet takes its OVERLAPPED from the pending read. The
    // backlog is left alone.
    Post(*fw->port, {0, fw->key, fw->pending->ov, w::ERROR_OPERATION_ABORTED});
    fw->pending.reset();
  }
  w::SetLastError(w::ERROR_SUCCESS);
  return w::TRUE;
}

BOOL CloseCompletionPort(HANDLE CompletionPort) {
  auto& r = ThePorts();
  std::shared_ptr<Port> port;
  std::vector<std::shared_ptr<FolderWatch>> ending;
  {
    std::lock_guard lock(r.mu);
    auto it = r.ports.find(HandleKey(CompletionPort));
    if (it == r.ports.end()) return FailWith<BOOL>(w::ERROR_INVALID_HANDLE, w::FALSE);
    port = std::move(it->second);
    // Once it is out of the map, no lookup or association can find the port, so no folder watch
    // can join it after the sweep below.
    r.ports.erase(it);
    for (auto f = r.folders.begin(); f != r.folders.end();) {
      if (f->second->port == port) {
        ending.push_back(std::move(f->second));
        f = r.folders.erase(f);
      } else {
        ++f;
      }
    }
  }
  {
    // Held only to set the flag and wake everyone. It must be free again before the watches end,
    // because their readers need it to leave.
    std::lock_guard lock(port->mu);
    port->closed = true;
    port->ready.notify_all();
  }
  ending.clear();  // each stops its watch and joins its reader
  w::SetLastError(w::ERROR_SUCCESS);
  return w::TRUE;
}

namespace testing {
namespace {

// Runs `hand_over` on every open watch of the folder, under its port's lock, and completes the
// watch's read; how many there were.
template <class F>
int HandToWatchesOf(std::string_view folder, F hand_over) {
  auto native = platform::fs::Resolve(folder);
  if (!native) return 0;
  std::string wanted = platform::fs::Clean(*native);
  auto& r = ThePorts();
  std::lock_guard lock(r.mu);
  int told = 0;
  for (auto& [handle, fw] : r.folders) {
    // Watches that have not had their first read match too: what they are handed waits for that
    // read, and they are counted.
    if (fw->native != wanted) continue;
    std::lock_guard port_lock(fw->port->mu);
    hand_over(*fw);
    TryComplete(*fw);
    ++told;
  }
  return told;
}

}  // namespace

int InjectRecords(std::string_view folder, const std::vector<Record>& records) {
  return HandToWatchesOf(folder, [&](FolderWatch& fw) { fw.backlog.insert(fw.backlog.end(), records.begin(), records.end()); });
}

int InjectRawRecords(std::string_view folder, std::string bytes) {
  // Replaces bytes from an earlier call that no read has taken yet.
  return HandToWatchesOf(folder, [&](FolderWatch& fw) { fw.raw = bytes; });
}

}  // namespace testing

}  // namespace zx::platform::dirchanges
