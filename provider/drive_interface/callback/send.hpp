#pragma once

// From a callback entry's copies to the typed request on the user's channel. A request that
// Windows waits on and that cannot be posted is refused towards Windows at once, so that the
// application waiting on it fails now rather than at the platform's time-out.

#include "common/error.hpp"
#include "provider/drive_interface/callback/params.hpp"
#include "provider/drive_interface/callback/request_context.hpp"

namespace zx::skyfold::callback {

// Logs its failures; gives nothing back.
void sendCallbackRequest(const cbParamI& param, const CallBackInfo& info);

// Builds the request of the parameter's kind and posts it on that kind's channel. The post
// gives up when the user's context ends while it waits on a full channel.
zx::Status buildAndSendRequest(const cbParamI& param, const CallBackInfo& info, const RequestContext& rc);

// The failure answer for a request of a kind that Windows waits on (fetch data, fetch
// placeholders, delete, rename); nothing for the other kinds or without the keys to answer with.
void refuseUnposted(const cbParamI& param, const CallBackInfo& info);

}  // namespace zx::skyfold::callback
