#pragma once

// The activity-log actions whose entries name a drive entry.

#include <string_view>

namespace zx::ediscovery {

bool isDriveAction(std::string_view action);

}  // namespace zx::ediscovery
