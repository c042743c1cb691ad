#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::util {

// Sends one request with a JSON body straight to `url` (loopback addresses never go through a
// proxy) and returns the answer's status; `timeout` 0 waits as long as it takes. Only transport
// failures are errors: every status is the caller's to judge.
zx::Result<long> SendJSONRequest(std::string_view method, const std::string& url, const std::string& body,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace zx::util
