#pragma once

// The end of a save by swap: an application renamed the placeholder to a temporary name and
// wrote the new content as a plain file under the old name. That file becomes the placeholder
// carrying the entry's identity, so the entry keeps its server identity; the local-change
// pipeline then sends the new content as an update of the entry.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::callback {

// Waits up to 120 s (pauses of 2, 4, 4 ... s on the clock) for the old path, `SourcePath`, to
// open, then converts it with the request's identity, neither dehydrated nor marked in sync.
// The wait also ends with the user's context.
zx::Status HandleRenameCompletionTempFile(const cldapi::RenameOrMoveCompletionRequest& request,
                                          const zx::log::Entry& logEntry, zx::Clock& clock = zx::Clock::system());

}  // namespace zx::skyfold::callback
