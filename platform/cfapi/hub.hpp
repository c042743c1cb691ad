#pragma once

// The connected sync roots of this program and the requests that wait for their providers'
// answers: the callbacks that Windows' file system raises, and what the execute operations
// answer them with.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/journal.hpp"

namespace zx::platform::cfapi::hub {

// The process behind an action; Explorer unless the caller names another.
struct Process {
  std::uint32_t pid = 0;
  std::string image_path = "C:\\Windows\\explorer.exe";
  std::string command_line = "C:\\Windows\\explorer.exe";
};

// What one callback tells its provider about one item.
struct Callback {
  CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_NONE;
  std::string native;  // the item's Linux path
  bool has_identity = false;
  std::string identity;
  std::int64_t file_id = 0;
  std::int64_t file_size = 0;
  CF_TRANSFER_KEY transfer = 0;
  CF_REQUEST_KEY request = 0;
  Process process;
  DWORD flags = 0;
  std::int64_t offset = 0, length = 0;
  std::string text;  // pattern, or the other path of a rename (Windows form, volume-relative)
};

// The connection of the root that holds the Linux path; none when it is not connected here.
std::optional<CF_CONNECTION_KEY> ConnectionFor(const std::string& native);
// Fills the item fields of a callback from what is on disk now.
void Describe(Callback& c);
// The path of an item as its provider sees it, relative to its volume ("\r\a.txt"), and the
// volume's name ("C:").
std::string VolumeRelative(const std::string& native);
std::string VolumeOf(const std::string& native);

// Calls the connection's entry for the callback's kind on a thread of this layer. False when
// the connection is gone or has no entry for the kind.
bool Raise(CF_CONNECTION_KEY key, Callback c);

CF_TRANSFER_KEY NewTransferKey();
CF_REQUEST_KEY NewRequestKey();

// A request that waits for its provider's answer.
struct Pending {
  enum class Kind { kFetchData, kFetchPlaceholders, kAckDelete, kAckRename } kind = Kind::kFetchData;
  enum class State { kOpen, kAnswered, kFailed, kCancelled } state = State::kOpen;
  CF_CONNECTION_KEY connection = 0;
  CF_TRANSFER_KEY transfer = 0;
  CF_REQUEST_KEY request = 0;
  std::string native;
  HRESULT result = 0;  // what the waiter reports when it failed
  bool timed_out = false;
};

void Expect(const Pending& p);
// Waits until the request is no longer open or `done` holds (checked after each change), at
// most until the deadline, when it is cancelled; the request is then forgotten (a cancelled one
// is kept, to refuse its late answers) and its last state returned.
Pending Await(CF_REQUEST_KEY request, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& done);
// Runs `change` on the request under the table's lock and wakes the waiters; false when
// no request has that key.
bool Update(CF_REQUEST_KEY request, const std::function<void(Pending&)>& change);
// Wakes the waiters, for a change they look at through `done`.
void Notify();
// The open requests of a file, for cancelling them.
std::vector<Pending> OpenRequestsOf(const std::string& native, Pending::Kind kind);

// Transfer keys taken on handles for transfers outside a callback.
void KeepTransferKey(CF_TRANSFER_KEY key, CF_CONNECTION_KEY connection, const std::string& native);
std::optional<std::string> TransferKeyFile(CF_TRANSFER_KEY key, CF_CONNECTION_KEY connection);
void DropTransferKey(CF_TRANSFER_KEY key);

bool Connected(CF_CONNECTION_KEY key);
void Record(JournalEntry e);

}  // namespace zx::platform::cfapi::hub
