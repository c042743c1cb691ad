#pragma once

// The test driver of the messaging stand-in: where the mail client itself would act (running,
// closing) and what a test checks afterwards (initialisations matched, row sets freed, objects
// released). The state belongs to this process.

#include <optional>

#include "platform/mapi/mapi.hpp"

namespace zx::platform::mapi::testing {

enum class Call {
  MAPIInitialize,
  MAPIUninitialize,
  MAPIAdminProfiles,
  MAPILogonEx,
  GetProfileTable,
  CreateProfile,
  DeleteProfile,
  AdminServices,
  GetMsgServiceTable,
  CreateMsgService,
  ConfigureMsgService,
  SetColumns,
  GetRowCount,
  QueryRows,
  Logoff,
};

// How a call misbehaves until the fault is cleared: it answers `result` without doing anything
// (a success then hands out no object), or it throws.
struct Fault {
  HRESULT result = MAPI_E_CALL_FAILED;
  bool throws = false;
};
void SetFault(Call call, std::optional<Fault> fault);

// Whether the mail client runs, holding the shared session; its log-off ends it.
void SetMailClientRunning(bool running);
bool MailClientRunning();

// The profile table gains a row whose display name cannot be read, marked as the default.
void SetUnreadableProfileRow(bool present);

// Initialisations not yet uninitialised, row sets not freed, objects not released.
int InitializeDepth();
int RowSetsOutstanding();
int ObjectsAlive();

// Every switch off and every count back to zero.
void Reset();

}  // namespace zx::platform::mapi::testing
