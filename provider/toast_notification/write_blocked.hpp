#pragma once

// The toast shown when a file that the user may not change is opened.

#include <set>
#include <string_view>

#include "provider/osutil/write_block.hpp"
#include "provider/toast_notification/toast.hpp"

namespace zx::skyfold::toast_notification {

// One title and one message line per cause that has texts, naming the file (its base name);
// an empty notification for no causes.
toast::Notification BuildWriteBlockedNotification(const std::set<osutil::WriteBlockCause>& causes,
                                                  std::string_view fileName);

}  // namespace zx::skyfold::toast_notification
