#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::logging {

Entry UserField(std::string_view userID) { return Entry().WithField("userID", userID); }

}  // namespace zx::logging
