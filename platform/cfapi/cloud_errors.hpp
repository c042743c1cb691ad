#pragma once

// The HRESULT a reader gets for the status with which a provider failed its request.

#include "platform/cfapi/cfapi.h"

namespace zx::platform::cfapi {

HRESULT HrOfCloudStatus(NTSTATUS status);

}  // namespace zx::platform::cfapi
