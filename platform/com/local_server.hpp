#pragma once

// A class object registered for CLSCTX_LOCAL_SERVER, served to other processes while it stays
// registered. A class registered from a single-threaded apartment has every call posted to that
// thread and run by its message loop, one at a time; otherwise each call runs on a thread of the
// server's own in the multithreaded apartment, several at once.

#include <memory>

#include "common/error.hpp"
#include "common/line_socket.hpp"
#include "platform/com/com.hpp"
#include "platform/com/local_activation.hpp"
#include "platform/winmsg/winmsg.hpp"

namespace zx::platform::com {

// The class object registered for the class, with a reference added for the caller, and the
// apartment window it was registered from (null for the multithreaded apartment); null when
// none is.
void* ClassObjectFor(const CLSID& clsid, winmsg::HWND* apartment = nullptr);

// How a method that this package does not know is made on the interface the object gave (the
// shell's part makes the context-menu command's).
using MethodHandler = local::Answer (*)(void* iface, const local::Request& request);
void RegisterMethodHandler(local::Method method, MethodHandler handler);

// Listens on the class's socket until the server ends.
Result<std::unique_ptr<line_socket::Server>> ServeLocally(const CLSID& clsid);

}  // namespace zx::platform::com
