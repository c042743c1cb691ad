#pragma once

// Reading form fields: one extractor per kind of field, each giving its value or a plain error
// whose text the route either wraps in a RequestError (400) or passes on. Optional fields are
// the Empty/Optional ones; values are used exactly as sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/rfc3339.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::daemon {

class Request;

Result<std::string> extractNonEmptyString(Request& r, std::string_view key);
// "uid", lower-cased.
Result<std::string> extractNonEmptyLowerCaseUID(Request& r);
// Every value of the field, each lower-cased in the request's form as well; none is no error.
Result<std::vector<std::string>> extractLowerCaseUIDList(Request& r, std::string_view key);
Result<std::vector<std::string>> extractNonEmptyLowerCaseUIDList(Request& r, std::string_view key);
Result<std::string> extractFileSystemSafeString(Request& r, std::string_view key);
// "file_op": "UPDATE" or "UPLOAD".
Result<std::string> extractCloudFileOp(Request& r);
// Padded base64url; fewer bytes leave the rest zero, more are cut.
Result<collection::ID> extractID(Request& r, std::string_view key);
Result<collection::ID> extractIDFromUUID(Request& r, std::string_view key);
// "request_id" as UUID text; missing gives the zero id.
Result<collection::ID> extractOptionalRequestID(Request& r);
// "version" in padded base64url.
Result<collection::Version> extractVersion(Request& r);
Result<collection::Version> extractEmptyVersion(Request& r, std::string_view key);
Result<bool> extractBool(Request& r, std::string_view key);
Result<bool> extractEmptyBool(Request& r, std::string_view key, bool defaultValue);
Result<std::int64_t> extractInt(Request& r, std::string_view key);
Result<std::uint64_t> extractUint(Request& r, std::string_view key);
// "FILE", "DIR" or "LINK" as its FSType number.
Result<int> extractFSType(Request& r, std::string_view key);
// Whole seconds, greater than 0; missing gives the default.
Result<std::chrono::nanoseconds> extractEmptyTimeDuration(Request& r, std::string_view key,
                                                          std::chrono::nanoseconds defaultValue);

// Free text must hold no line feed and no carriage return (the line feed is looked for first).
Status CheckBadUserInput(std::string_view userInput);
Status checkMaliciousInputPath(std::string_view inputPath);

// A window of two optional RFC 3339 times; a start that does not parse drops the end as well.
std::pair<std::optional<rfc3339::TimePoint>, std::optional<rfc3339::TimePoint>> requestedTime(
    std::string_view start, std::string_view end);
// The instant in UTC as "YYYY-MM-DDThh:mm:ssZ".
Result<std::string> toRFC3339UTCTime(std::string_view t, std::string_view userID);

}  // namespace zx::daemon
