#pragma once

// The request context of one callback, read on the platform's thread out of the copies that the
// entry made: everything the pointers reach is copied into values of the request's own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "provider/cldapi/callback_context.hpp"
#include "provider/cldapi/callback_records.hpp"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::callback {

using cldapi::CallBackContext;
using cldapi::CallBackInfo;
using cldapi::RequestContext;

// A NUL-terminated UTF-16 text of the platform as UTF-8; empty for a null pointer.
std::string TextOf(platform::win32::LPCWSTR wide);
// The volume's DOS name joined with a volume-relative path, cleaned ("C:" and "\a\..\b" give
// "C:\b").
std::string JoinVolumePath(platform::win32::LPCWSTR volumeDosName, platform::win32::LPCWSTR path);

// The user's callback context that the connection handed the platform, with every request
// channel in place.
zx::Result<std::shared_ptr<CallBackContext>> getCallBackContext(const CallBackInfo& info);
zx::Result<std::vector<std::uint8_t>> getFileIdentity(const CallBackInfo& info);
zx::Result<std::string> getSyncRootIdentity(const CallBackInfo& info);
// A zero connection or transfer key is refused; the request key is taken as it is.
zx::Result<cldapi::CbKeys> getCbKeys(const CallBackInfo& info);
cldapi::ProcessInfo getProcessInfo(const CallBackInfo& info);

zx::Result<RequestContext> makeRequestContext(std::string fullPath, const CallBackInfo& info,
                                              std::shared_ptr<CallBackContext> cbContext,
                                              cldapi::EntryInfoRequest entryInfo);
zx::Result<RequestContext> cbInfoToRequestContext(const CallBackInfo& info);

}  // namespace zx::skyfold::callback
