#include "provider/dirwatch/reader.hpp"

#include <chrono>
#include <cstring>

#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"

namespace zx::skyfold::dirwatch {

namespace w32 = platform::win32;
namespace pfs = platform::fs;

namespace {

// A failed system call as "<call>: <system text>".
Error SysError(std::string_view call, dc::DWORD code) { return pfs::SystemError(code).wrap(call); }
Error LastError(std::string_view call) { return SysError(call, w32::GetLastError()); }

std::u16string Wide(const std::string& path) { return w32::ToWide(path).value_or(u""); }

Result<std::string> getDir(const std::string& path) {
  auto attrs = w32::GetFileAttributesW(Wide(path).c_str());
  if (attrs == w32::INVALID_FILE_ATTRIBUTES) return fail(LastError("GetFileAttributes"));
  if (attrs & w32::FILE_ATTRIBUTE_DIRECTORY) return path;
  return pfs::Clean(pfs::Dir(path));
}

Result<inode> getIno(const std::string& dir) {
  auto h = w32::CreateFileW(Wide(dir).c_str(), w32::FILE_LIST_DIRECTORY,
                            w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE, nullptr,
                            w32::OPEN_EXISTING, w32::FILE_FLAG_BACKUP_SEMANTICS | w32::FILE_FLAG_OVERLAPPED, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) return fail(LastError("CreateFile"));
  w32::BY_HANDLE_FILE_INFORMATION fi{};
  if (!w32::GetFileInformationByHandle(h, &fi)) {
    auto err = LastError("GetFileInformationByHandle");
    w32::CloseHandle(h);
    return fail(err);
  }
  return inode{h, fi.dwVolumeSerialNumber, (std::uint64_t{fi.nFileIndexHigh} << 32) | fi.nFileIndexLow};
}

bool isProvisional(const watch* w) {
  if (w->mask & provisional) return true;
  for (const auto& [name, bits] : w->names) {
    if (bits & provisional) return true;
  }
  return false;
}

std::uint64_t dirMaskOf(dc::DWORD action) {
  switch (static_cast<dc::Action>(action)) {
    case dc::Action::Added: return sysFSCREATE;
    case dc::Action::Removed: return sysFSDELETE;
    case dc::Action::Modified: return sysFSMODIFY;
    case dc::Action::RenamedNewName: return sysFSMOVEDTO;
    default: return 0;
  }
}

std::uint64_t nameMaskOf(dc::DWORD action) {
  switch (static_cast<dc::Action>(action)) {
    case dc::Action::Removed: return sysFSDELETESELF;
    case dc::Action::Modified: return sysFSMODIFY;
    default: return 0;
  }
}

}  // namespace

dc::DWORD toWindowsFlags(std::uint64_t mask) {
  dc::DWORD f = 0;
  if (mask & sysFSACCESS) f |= 0x20;
  if (mask & sysFSMODIFY) f |= 0x10;
  if (mask & sysFSATTRIB) f |= 0x4;
  if (mask & (sysFSMOVEDFROM | sysFSMOVEDTO | sysFSCREATE | sysFSDELETE)) f |= 0x3;
  return f;
}

Event newEvent(std::string name, std::uint64_t mask, std::string oldName) {
  Event e;
  e.ID = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  e.Name = std::move(name);
  e.OldName = std::move(oldName);
  if (mask & (sysFSMOVEDFROM | sysFSMOVEDTO | sysFSMOVESELF)) e.Op |= Rename;
  if (mask & sysFSCREATE) e.Op |= Create;
  if (mask & (sysFSDELETE | sysFSDELETESELF)) e.Op |= Remove;
  if (mask & sysFSMODIFY) e.Op |= Write;
  if (mask & sysFSATTRIB) e.Op |= Chmod;
  return e;
}

Reader::Reader(dc::HANDLE port) : port_(port), quitting_(with_cancel(Context::background())) {}

Status Reader::wakeupReader() {
  if (!dc::PostQueuedCompletionStatus(port_, 0, 0, nullptr)) return fail(LastError("PostQueuedCompletionStatus"));
  return {};
}

bool Reader::sendEvent(std::string name, std::uint64_t mask, std::string oldName) {
  if (mask == 0) return false;
  outbox_.push_back(newEvent(std::move(name), mask, std::move(oldName)));
  return true;
}

void Reader::deliverEvents() {
  if (outbox_.empty()) return;
  // A close asked for meanwhile drops the events, so that the close can run.
  (void)Events.send_all(outbox_, quitting_.ctx);
  outbox_.clear();
}

void Reader::sendError(Error err) {
  deliverEvents();
  (void)Errors.send(std::move(err), quitting_.ctx);
}

watch* Reader::findWatch(const inode& ino) {
  std::lock_guard lock(mu_);
  auto vol = watches_.find(ino.volume);
  if (vol == watches_.end()) return nullptr;
  auto it = vol->second.find(ino.index);
  return it == vol->second.end() ? nullptr : it->second.get();
}

bool Reader::isLive(const watch* w) {
  std::lock_guard lock(mu_);
  auto vol = watches_.find(w->ino.volume);
  if (vol == watches_.end()) return false;
  auto it = vol->second.find(w->ino.index);
  return it != vol->second.end() && it->second.get() == w;
}

void Reader::forgetWatch(watch* w) {
  std::lock_guard lock(mu_);
  auto vol = watches_.find(w->ino.volume);
  if (vol == watches_.end()) return;
  auto it = vol->second.find(w->ino.index);
  if (it == vol->second.end() || it->second.get() != w) return;
  retired_.push_back(std::move(it->second));
  vol->second.erase(it);
  if (vol->second.empty()) watches_.erase(vol);
}

void Reader::deleteWatch(watch* w) {
  w->names.clear();
  w->mask = 0;
}

Status Reader::addWatch(const std::string& path, std::uint64_t flags) {
  auto dir = getDir(path);
  if (!dir) return fail(dir.error());
  auto ino = getIno(*dir);
  if (!ino) return fail(ino.error());
  watch* w = findWatch(*ino);
  if (w) {
    w32::CloseHandle(ino->handle);
  } else {
    if (dc::CreateIoCompletionPort(ino->handle, port_, 0, 0) == nullptr) {
      auto err = LastError("CreateIoCompletionPort");
      w32::CloseHandle(ino->handle);
      return fail(err);
    }
    auto made = std::make_unique<watch>();
    made->ino = *ino;
    made->path = *dir;
    w = made.get();
    {
      std::lock_guard lock(mu_);
      watches_[ino->volume][ino->index] = std::move(made);
    }
    flags |= provisional;
  }
  bool self = path == *dir;
  std::string base = pfs::Base(path);
  if (self) {
    w->mask |= flags;
  } else {
    w->names[base] |= flags;
  }
  if (auto st = startRead(w); !st) return st;
  if (self) {
    w->mask &= ~provisional;
  } else {
    w->names[base] &= ~provisional;
  }
  return {};
}

Status Reader::remWatch(const std::string& path) {
  auto dir = getDir(path);
  if (!dir) return fail(dir.error());
  auto ino = getIno(*dir);
  if (!ino) return fail(ino.error());
  w32::CloseHandle(ino->handle);
  watch* w = findWatch(*ino);
  if (!w) return fail(Error("can't remove non-existent watch for: " + path));
  if (path == *dir) {
    w->mask = 0;
  } else {
    w->names.erase(pfs::Base(path));
  }
  return startRead(w);
}

Status Reader::startRead(watch* w) {
  if (!dc::CancelIo(w->ino.handle)) {
    sendError(LastError("CancelIo"));
    deleteWatch(w);
  }
  std::uint64_t wanted = w->mask;
  for (const auto& [name, bits] : w->names) wanted |= bits;
  dc::DWORD filter = toWindowsFlags(wanted);
  if (filter == 0) {
    if (!w32::CloseHandle(w->ino.handle)) sendError(LastError("CloseHandle"));
    forgetWatch(w);
    return {};
  }
  if (dc::ReadDirectoryChangesW(w->ino.handle, w->buf, kWatchBufferSize, w32::TRUE, filter, nullptr, &w->ov,
                                nullptr)) {
    return {};
  }
  auto code = w32::GetLastError();
  Status result;
  if (code == w32::ERROR_ACCESS_DENIED && !isProvisional(w)) {
    sendEvent(w->path, sysFSDELETESELF, "");  // the folder has gone
  } else {
    result = fail(SysError("ReadDirectoryChanges", code));
  }
  deleteWatch(w);
  (void)startRead(w);  // nothing is wanted now: closes and forgets the watch
  return result;
}

void Reader::nameEvents(watch* w, const std::string& rel, const std::string& full, std::uint64_t nameMask,
                        bool pendingFirst) {
  auto entry = w->names.find(rel);
  std::uint64_t bits = entry == w->names.end() ? 0 : entry->second & nameMask;
  if (pendingFirst && !w->rename.empty()) {
    if (sendEvent("", bits, w->rename)) w->rename.clear();
  }
  sendEvent(full, bits, w->rename);
  w->rename.clear();
}

namespace {
constexpr std::string_view kRecordCut = "a directory change record runs past the bytes read, events have likely been missed.";
}  // namespace

void Reader::parseRecords(watch* w, dc::DWORD bytes) {
  // Every record, its header and its name, lies within what the read filled; the first that does
  // not ends the parse.
  const dc::DWORD filled = std::min<dc::DWORD>(bytes, kWatchBufferSize);
  dc::DWORD offset = 0;
  for (;;) {
    dc::DWORD header[3];
    if (filled - offset < dc::kNotifyHeaderSize) {
      sendError(Error(std::string(kRecordCut)));
      return;
    }
    std::memcpy(header, w->buf + offset, sizeof header);
    if (header[2] > filled - offset - dc::kNotifyHeaderSize) {
      sendError(Error(std::string(kRecordCut)));
      return;
    }
    std::u16string wide(header[2] / sizeof(dc::WCHAR), u'\0');
    std::memcpy(wide.data(), w->buf + offset + dc::kNotifyHeaderSize, wide.size() * sizeof(dc::WCHAR));
    std::string rel = w32::FromWideLossy(wide);
    std::string full = pfs::Join(w->path, rel);
    dc::DWORD action = header[1];
    if (static_cast<dc::Action>(action) == dc::Action::RenamedOldName) {
      w->rename = full;
    } else if (static_cast<dc::Action>(action) == dc::Action::RenamedNewName) {
      std::uint64_t nameMask = 0;
      if (!w->rename.empty()) {
        // The per-name entry follows its item when the old name is one of the watched names.
        auto old = w->names.find(pfs::Base(w->rename));
        if (old != w->names.end()) {
          auto bits = old->second;
          w->names.erase(old);
          w->names[rel] = bits;
          nameMask = sysFSMOVESELF;
        }
      }
      sendEvent(full, w->mask & sysFSMOVEDTO, w->rename);
      nameEvents(w, rel, full, nameMask, false);
    } else {
      nameEvents(w, rel, full, nameMaskOf(action), true);
      if (static_cast<dc::Action>(action) == dc::Action::Removed) w->names.erase(rel);
      sendEvent(full, w->mask & dirMaskOf(action), "");
    }
    if (header[0] == 0) return;
    if (header[0] >= filled - offset) {
      sendError(Error("Windows system assumed buffer larger than it is, events have likely been missed."));
      return;
    }
    offset += header[0];
  }
}

void Reader::closeWatches(const std::shared_ptr<Channel<Status>>& reply) {
  std::vector<watch*> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [vol, indexes] : watches_) {
      for (auto& [index, w] : indexes) all.push_back(w.get());
    }
  }
  for (watch* w : all) {
    deleteWatch(w);
    (void)startRead(w);
  }
  outbox_.clear();  // events of the closing watches go nowhere
  Status result;
  if (!dc::CloseCompletionPort(port_)) result = fail(LastError("CloseHandle"));
  Events.close();
  Errors.close();
  (void)reply->send(result);
}

void Reader::readEvents() {
  for (;;) {
    deliverEvents();  // those of a request, or of a watch that went away
    dc::DWORD n = 0;
    dc::ULONG_PTR key = 0;
    dc::OVERLAPPED* ov = nullptr;
    bool ok = dc::GetQueuedCompletionStatus(port_, &n, &key, &ov, dc::INFINITE);
    auto code = ok ? w32::ERROR_SUCCESS : w32::GetLastError();
    if (ov == nullptr) {
      if (!ok) {
        sendError(SysError("GetQueuedCompletionPort", code));
        continue;
      }
      if (auto reply = quit.try_receive()) {
        closeWatches(*reply);
        return;
      }
      if (auto in = inputs.try_receive()) {
        Status st = in->op == opAddWatch ? addWatch(in->path, in->flags) : remWatch(in->path);
        (void)in->reply->send(std::move(st));
      }
      continue;
    }
    auto* w = reinterpret_cast<watch*>(ov);
    if (!isLive(w)) continue;  // the cancelled read of a finished watch
    if (!ok) {
      if (code == w32::ERROR_MORE_DATA) {
        n = kWatchBufferSize;
      } else if (code == w32::ERROR_ACCESS_DENIED) {
        sendEvent(w->path, sysFSDELETESELF, "");
        deleteWatch(w);
        (void)startRead(w);
        continue;
      } else if (code == w32::ERROR_OPERATION_ABORTED) {
        continue;
      } else {
        sendError(SysError("GetQueuedCompletionPort", code));
        continue;
      }
    }
    if (n == 0) {
      sendEvent("", sysFSQOVERFLOW, "");
      sendError(Error("short read in readEvents()"));
    } else {
      parseRecords(w, n);
    }
    deliverEvents();
    if (auto st = startRead(w); !st) sendError(st.error());
  }
}

}  // namespace zx::skyfold::dirwatch
