#pragma once

// The structured log entries that carry a request's fields. Each starts from the process
// logger with "userID", which also sends the record to that user's log file.

#include <string>

#include "common/log/logger.hpp"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::callback {

// The command line as records show it: the executable alone. The arguments may be another
// program's passwords or tokens; the request itself keeps the whole line.
std::string LoggedCommandLine(const cldapi::ProcessInfo& process);

// "userID", the three keys and "initiatorPID".
zx::log::Entry logEntryRequest(const cldapi::RequestContext& rc);
zx::log::Entry logEntryRenameRequest(const cldapi::NotifyRenameOrMoveRequest& r);
zx::log::Entry logEntryMoveCompletionRequest(const cldapi::RenameOrMoveCompletionRequest& r);
zx::log::Entry logEntryFetchDataRequest(const cldapi::FetchDataRequest& r);
zx::log::Entry logEntryCancelFetchDataRequest(const cldapi::CancelFetchDataRequest& r);

}  // namespace zx::skyfold::callback
