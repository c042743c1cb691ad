#pragma once

// What the cloud-files layer did for the sync providers of this program: every callback it
// raised, every execute operation and every progress report, for tests and for looking into the
// stand-in. And the faults that tests inject into the callbacks.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/cfapi/cfapi.h"

namespace zx::platform::cfapi {

struct JournalEntry {
  enum class Kind { kCallback, kExecute, kProgress } kind = Kind::kCallback;
  std::uint32_t type = 0;  // CF_CALLBACK_TYPE or CF_OPERATION_TYPE
  std::string path;        // the item, as its Linux path
  CF_CONNECTION_KEY connection = 0;
  CF_TRANSFER_KEY transfer = 0;
  CF_REQUEST_KEY request = 0;
  DWORD flags = 0;
  std::int64_t offset = 0, length = 0;  // fetch and transfer ranges; progress total, completed
  HRESULT result = 0;                   // of an execute
  NTSTATUS completion = 0;              // the status an acknowledgement gave
  std::thread::id thread;
};

std::vector<JournalEntry> Journal();
void ClearJournal();

// Each changes only its own field of the callbacks raised while it is set.
struct CallbackFaults {
  int param_size_delta = 0;     // the reported parameter size is this many bytes off
  bool no_identity = false;     // FileIdentity null, length 0
  bool zero_transfer_key = false;
  bool no_process_info = false;  // ProcessInfo null even where the connection asked for it
};
void SetCallbackFaults(const CallbackFaults& faults);

// True on the threads on which this layer calls the providers' callbacks.
bool OnCallbackThread();

}  // namespace zx::platform::cfapi
