#pragma once

// Role names as the loopback interface writes them: the FSRole enumeration's names (decimal
// text for a number it does not name), with a reader role held view-only written "VIEWER".

#include <string>

namespace zx::webfetch {

std::string roleName(int role, bool viewOnly);

}  // namespace zx::webfetch
