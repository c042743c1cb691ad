#pragma once

// For tests: the runtime's counters, the script by which actions and operations complete, and
// the registry seen as another provider and Explorer see it.

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/winrt/state.hpp"
#include "platform/winrt/winrt.hpp"

namespace zx::platform::winrt::testing {

long LiveObjects();
long LiveStrings();

enum class When {
  kBeforeSetCompleted,  // finished inside the call that starts it
  kAfterSetCompleted,   // finished on the runtime's thread once a handler is set
};

struct Completion {
  When when = When::kAfterSetCompleted;
  AsyncStatus status = Completed;
  HRESULT error = win32::E_FAIL;  // the failure of an Error status
};

// The next actions and operations that start finish as these say, one each in order; the rest
// finish on the runtime's thread as soon as they can.
void ScriptCompletions(std::vector<Completion> script);
void ClearCompletionScript();
// Waits until the runtime's thread has nothing pending (so that every reference it held is
// released); false when the deadline passes first.
bool WaitForCompletions(std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The next sync-root registration fails with this result, as when Windows refuses it.
void FailNextRegister(HRESULT error = win32::E_FAIL);

// Registers a sync root as another provider would.
Status AddSyncRoot(const SyncRootRecord& record);
// The storage-provider properties last set for an item's path (none when never set).
Result<std::vector<ItemPropertyRecord>> ItemPropertiesOf(const std::string& path);

}  // namespace zx::platform::winrt::testing
