#pragma once

// A class object registered for CLSCTX_LOCAL_SERVER, served to other processes while it stays
// registered. Each call runs on a thread of the server's own in the multithreaded apartment,
// several at once, never on the thread that registered the class.

#include <memory>

#include "common/error.hpp"
#include "common/line_socket.hpp"
#include "platform/com/com.hpp"

namespace zx::platform::com {

// The class object registered for the class, with a reference added for the caller; null when
// none is.
void* ClassObjectFor(const CLSID& clsid);

// Listens on the class's socket until the server ends.
Result<std::unique_ptr<line_socket::Server>> ServeLocally(const CLSID& clsid);

}  // namespace zx::platform::com
