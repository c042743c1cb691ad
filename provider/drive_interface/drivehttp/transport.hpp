#pragma once

// The one road of every request to the drive client: a multipart form PUT to an address and a
// route, held to one overall limit and ended early by the caller's context. Only status 200 is
// success; the transport never retries and never logs.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"

namespace zx::skyfold::drivehttp {

inline constexpr std::chrono::seconds kCallTimeout{120};

// The whole reply of one call.
struct Reply {
  int StatusCode = 0;
  std::string Status;  // the status line's code and reason phrase, as "500 Internal Server Error"
  std::string Body;
};

using CallHTTPFunc = std::function<Status(const Context&, const Form&, std::string_view address, std::string_view route)>;
using CallHTTPEndByteFunc =
    std::function<Result<std::string>(const Context&, const Form&, std::string_view address, std::string_view route)>;

// Sends the form to address + route (for example "http://127.0.0.1:4420" and "/delete").
Result<Reply> callHTTP(const Context& ctx, const Form& form, std::string_view address, std::string_view route);

// Succeeds on status 200; any other status is an HTTPError with the route, status and body.
Status CallHTTPNoRetBody(const Context& ctx, const Form& form, std::string_view address, std::string_view route);
// The body of a 200 reply; any other status fails with a plain text naming the status line.
Result<std::string> CallHTTPEndByte(const Context& ctx, const Form& form, std::string_view address,
                                    std::string_view route);

// Replaces the overall limit of every later call; for tests that cannot wait two minutes.
void SetCallTimeoutForTesting(std::chrono::milliseconds limit);

}  // namespace zx::skyfold::drivehttp
