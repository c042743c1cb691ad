#pragma once

// One call to a local server as it travels: a line of JSON each way.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/com/local_activation.hpp"

namespace zx::platform::com::local {

inline constexpr std::size_t kMaxLine = 1u << 20;

std::string RequestJson(const Request& request);
Result<Request> RequestFrom(std::string_view line);
Result<Answer> AnswerFrom(std::string_view line);

}  // namespace zx::platform::com::local
