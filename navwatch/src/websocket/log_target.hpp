#pragma once

#include "navwatch/src/logging/log.hpp"

namespace zx::navwatch::websocket {

// The target of every record of the broadcast server.
inline constexpr logging::Target kLog("navwatch::websocket");

}  // namespace zx::navwatch::websocket
