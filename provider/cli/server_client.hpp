#pragma once

// The command line's client of the running provider's loopback server: the operation runs
// inside that instance, with its users' state. Every call is one PUT with a multipart form
// through the provider's one HTTP client, limited to 120 seconds; nothing is retried.

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::cli {

// "localhost" reaches the server's 127.0.0.1 listener: each address the name resolves to is tried.
inline constexpr std::string_view kServerBaseAddress = "http://localhost";
// The base address and the port, "%s:%d".
std::string ServerAddress(std::string_view baseAddress, int port);

// The provider's port for the mode; a failure is wrapped as "failed to get skyfold port".
zx::Result<int> SkyfoldPort(const std::string& mode);

// For routes that answer nothing: success is status 200, the body is ignored. Failures are
// wrapped as "HTTP call failed"; another status names its number and the server's text.
zx::Status Call(const zx::Context& ctx, const drivehttp::Form& fields, int port, std::string_view endpoint);

// The 200 reply decoded as the record T (EntryInfo, StandardInfo, IsPlaceholderResponse,
// PlaceholderURL or RestoreResponse). Another status fails with its status line and the server's
// text, wrapped as "failed to call HTTP endpoint"; a body that is not the record's JSON with
// "failed to Unmarshal".
template <class T>
zx::Result<T> HTTPReturn(const zx::Context& ctx, const drivehttp::Form& fields, std::string_view baseAddress, int port,
                         std::string_view endpoint);

// The typed calls send user_id and path. A failure is wrapped as "httpPlaceholderInfo failed for
// path %s" ("httpIsPlaceholder failed for path %s" for IsPlaceholder).
zx::Result<httptype::PlaceholderURL> PlaceholderURLInfo(const zx::Context& ctx, std::string_view userID,
                                                        std::string_view path, int port);
zx::Result<httptype::EntryInfo> PlaceholderInfo(const zx::Context& ctx, std::string_view userID, std::string_view path,
                                                int port);
zx::Result<httptype::StandardInfo> PlaceholderStandardInfo(const zx::Context& ctx, std::string_view userID,
                                                           std::string_view path, int port);
zx::Result<bool> IsPlaceholder(const zx::Context& ctx, std::string_view userID, std::string_view path, int port);

}  // namespace zx::skyfold::cli
