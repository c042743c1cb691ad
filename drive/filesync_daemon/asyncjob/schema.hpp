#pragma once

// Text forms of the five enums of the push-notification schema: a value's name (its decimal
// digits when the schema lists no such value, so "%s job completed successfully" never prints
// an empty kind), and the JSON reading (a quoted name looked up, an unknown name an error that
// names the enum, an unquoted 32-bit integer taken as it stands).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::asyncjob {

std::string EventTypeName(int value);
std::string NotificationTypeName(int value);
std::string CloudEventStatusName(int value);
std::string AsyncJobTypeName(int value);
std::string AsyncJobStatusName(int value);

Result<std::int32_t> EventTypeFromJSON(std::string_view raw);
Result<std::int32_t> NotificationTypeFromJSON(std::string_view raw);
Result<std::int32_t> CloudEventStatusFromJSON(std::string_view raw);
Result<std::int32_t> AsyncJobTypeFromJSON(std::string_view raw);
Result<std::int32_t> AsyncJobStatusFromJSON(std::string_view raw);

}  // namespace zx::asyncjob
