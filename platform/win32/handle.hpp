#pragma once

// What stands behind a handle, for the other platform layers that act on open files (the
// cloud-files layer reads and changes the state the file system keeps with an item).

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/file.hpp"

namespace zx::platform::win32 {

struct OpenFile {
  int fd = -1;
  std::string path;    // as the opener gave it
  // The Linux path it was opened at, through no link, which may have gone since; empty when the
  // open may have passed a link (the path then need not lead to where the item is).
  std::string opened_native;
  DWORD access = 0;    // as asked for
  bool is_dir = false;
  // Opened as a cloud-files protected handle, and with an exclusive oplock.
  bool oplock = false;
  bool exclusive_oplock = false;
  int share_lock_fd = -1;  // holds this handle's share while it is open
  // Serialises the changes that threads of this program make through this handle; other
  // handles and programs are kept out by a lock on the file.
  std::mutex change_mu;

  ~OpenFile();
  // Where the file is now: it may have been renamed since it was opened.
  std::string NativePath() const;
};

struct OpenRequest {
  std::string path;
  DWORD access = 0;
  DWORD share = 0;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = 0;
  // An oplock open lets later opens in, as Windows breaks an oplock rather than refusing the
  // opener; an exclusive one is granted only while no other handle has the file's data open.
  bool oplock = false;
  bool exclusive_oplock = false;
};

// The Windows code inside a file-layer error (access denied when it has none), and the code of
// a failed Linux call on `native`.
DWORD CodeOf(const Error& err);
DWORD ErrnoCode(int err, const std::string& native);
// The attributes of an item that is no placeholder.
DWORD PlainAttributes(const struct stat& st, bool hidden);

// Opens as CreateFileW does; INVALID_HANDLE_VALUE with the last error on failure.
HANDLE OpenHandle(const OpenRequest& request);
// A handle for an object that another platform layer opened (a process's folder, say);
// CloseHandle releases it.
HANDLE AdoptHandle(std::shared_ptr<OpenFile> file);
// The file behind an open handle; null for anything else.
std::shared_ptr<OpenFile> FileOfHandle(HANDLE h);

}  // namespace zx::platform::win32
