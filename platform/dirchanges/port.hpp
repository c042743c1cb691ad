#pragma once

// The completion-port form of directory-change watching, as a Windows program drives it: a port,
// folder handles (platform/win32's CreateFileW with FILE_FLAG_BACKUP_SEMANTICS and
// FILE_FLAG_OVERLAPPED) associated with it, ReadDirectoryChangesW into the caller's buffer of
// FILE_NOTIFY_INFORMATION records, and GetQueuedCompletionStatus handing the completed reads out.
//
// Each associated folder handle is served by a Watch of its tree, opened by its first read and
// kept until the handle is closed, so that changes made between two reads wait for the next one,
// as the system keeps them with the handle. Records that do not fit in one read's buffer wait for
// the next read. A completion of 0 bytes says that changes were lost; a read on a folder that went
// away completes with ERROR_ACCESS_DENIED, and a cancelled one with ERROR_OPERATION_ABORTED.
// Subtree watching is the only form: a read without it is refused with ERROR_INVALID_PARAMETER.

#include <string_view>
#include <vector>

#include "platform/dirchanges/dirchanges.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::dirchanges {

using win32::BOOL;
using win32::DWORD;
using win32::HANDLE;
using win32::WCHAR;
using ULONG_PTR = std::uintptr_t;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);

struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;  // in bytes
  WCHAR FileName[1];
};
inline constexpr DWORD kNotifyHeaderSize = 12;  // the record without its name

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Makes a port (FileHandle INVALID_HANDLE_VALUE, ExistingCompletionPort null) or associates a
// folder handle with an existing port, its completions carrying `CompletionKey`. Null with the
// last error on failure; the port itself when associating.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads);
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                OVERLAPPED* lpOverlapped);
// TRUE for a completed read or a posted packet. FALSE with *lpOverlapped set for a read that
// failed (the last error says why, *lpNumberOfBytesTransferred holds what it carried); FALSE with
// *lpOverlapped null for a wait that ended without a packet (WAIT_TIMEOUT, or
// ERROR_ABANDONED_WAIT_0 when the port was closed).
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, DWORD* lpNumberOfBytesTransferred, ULONG_PTR* lpCompletionKey,
                               OVERLAPPED** lpOverlapped, DWORD dwMilliseconds);
// Starts an overlapped read on a folder handle associated with a port. One read per handle at a
// time (ERROR_INVALID_PARAMETER otherwise). lpBytesReturned and lpCompletionRoutine must be null:
// only the overlapped form is modelled. The last error is ERROR_IO_PENDING on success.
BOOL ReadDirectoryChangesW(HANDLE hDirectory, void* lpBuffer, DWORD nBufferLength, BOOL bWatchSubtree,
                           DWORD dwNotifyFilter, DWORD* lpBytesReturned, OVERLAPPED* lpOverlapped,
                           void* lpCompletionRoutine);
// Completes the handle's pending read with ERROR_OPERATION_ABORTED; changes still wait for the
// next read.
BOOL CancelIo(HANDLE hFile);
// Closes a port: its waiters end, its folder watches stop. The folder handles stay open.
BOOL CloseCompletionPort(HANDLE CompletionPort);

namespace testing {
// Hands the records to every open watch of the folder (compared after resolving to its Linux
// path) as though the system had reported them. Returns how many watches were told.
int InjectRecords(std::string_view folder, const std::vector<Record>& records);
// Fills the next read of every open watch of the folder with these bytes, as they are, in place
// of records the system would write: for readers that must take nothing on trust.
int InjectRawRecords(std::string_view folder, std::string bytes);
}  // namespace testing

}  // namespace zx::platform::dirchanges
