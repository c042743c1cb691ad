#pragma once

// Calls into a single-threaded apartment: posted to its message window and run by its thread's
// message loop, one at a time, while the caller waits.

#include <chrono>
#include <functional>

#include "platform/com/com.hpp"
#include "platform/winmsg/winmsg.hpp"

namespace zx::platform::com {

winmsg::HWND CreateApartmentWindow();
// The calling thread's single-threaded apartment window, null when it has none.
winmsg::HWND ApartmentWindow();

// Runs `call` on the apartment's thread and waits for it: RPC_E_DISCONNECTED when the apartment
// is gone, RPC_E_SERVERCALL_RETRYLATER when its loop does not take the call within `patience`.
HRESULT CallInApartment(winmsg::HWND apartment, std::function<void()> call,
                        std::chrono::milliseconds patience = std::chrono::minutes(2));

}  // namespace zx::platform::com
