#pragma once

// What the stand-in keeps in the process: the initialisation count, the switches of the test
// driver and the counts it reports.

#include <optional>

#include "platform/mapi/testing.hpp"

namespace zx::platform::mapi::detail {

// The answer a call gives in place of its work: none to go on; the fault's result when one is
// set (it throws when the fault says so); MAPI_E_NOT_INITIALIZED outside an initialisation.
std::optional<HRESULT> Interrupted(testing::Call call);
// The fault alone, for the calls that need no initialisation.
std::optional<HRESULT> Injected(testing::Call call);

void Initialize();
void Uninitialize();

void ObjectCreated();
void ObjectReleased();
void RowSetHandedOut();
void RowSetFreed();

bool UnreadableProfileRow();
// Ends the mail client's run; false when it was not running.
bool EndMailClient();

}  // namespace zx::platform::mapi::detail
