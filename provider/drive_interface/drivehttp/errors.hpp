#pragma once

// The two failures of a drive-client call that callers examine: a reply whose status was not
// 200, and a folder creation whose name the server already holds.

#include <optional>
#include <string>

#include "common/error.hpp"

namespace zx::skyfold::drivehttp {

struct HTTPError : ErrorDetail {
  std::string Endpoint;  // the route, without the base address
  int StatusCode = 0;
  std::string Body;

  HTTPError() = default;
  HTTPError(std::string endpoint, int status, std::string body)
      : Endpoint(std::move(endpoint)), StatusCode(status), Body(std::move(body)) {}
  // "endpoint %v call failed with status %d. Body: %s"
  std::string Error() const;
};

// The drive client's answer to a folder creation whose name is taken on the server.
struct NameConflictInfo {
  std::string ErrorMessage;        // "error_message"; holds "NAME_CONFLICT"
  std::string ServerLastModTime;   // "server_last_mod_time"
  std::string ServerEntryUUID;     // "server_entry_uuid": the 16 bytes of the server entry's id
  std::string ServerVersion;       // "server_version": its 32-byte version
};

struct CreateDirNameConflictError : ErrorDetail {
  HTTPError HTTPErr;
  NameConflictInfo ConflictInfo;
  // "create cloud dir name conflict: %s"
  std::string Error() const;
};

// An error carrying the record, findable with AsHTTPError.
zx::Error NewHTTPError(HTTPError err);

// The name conflict in the error of a "/create/cloud/dir" call, as an error that still carries
// the HTTPError in its chain; nothing when the error is no such conflict.
std::optional<zx::Error> constructCreateDirNameConflictError(const zx::Error& err);

std::optional<HTTPError> AsHTTPError(const zx::Error& err);
std::optional<CreateDirNameConflictError> AsCreateDirNameConflictError(const zx::Error& err);

}  // namespace zx::skyfold::drivehttp
