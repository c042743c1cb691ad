#pragma once

// What block transfers need of a collection-server client. The connection's own client
// implements it; tests can hand in any signed connection to the stand-in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace collection {
class FSRequest;
class FSMessage;
}  // namespace collection

namespace zx::csclient {

class BlockClientI {
 public:
  virtual ~BlockClientI() = default;
  // The answer whatever its status; fails only when no answer came.
  virtual Result<::collection::FSMessage> Call(const ::collection::FSRequest& req) = 0;
  virtual std::string GetUserID() const = 0;
  virtual std::string GetDeviceID() const = 0;
  virtual std::uint64_t GetAPIVersion() const = 0;
};

// Advanced by one per finished block; a failure is only logged.
using ProgressCounter = std::function<Status(std::int64_t)>;

// The "csclient" module values that block transfers read.
struct BlockSettings {
  std::int64_t maxParallelism = 10;
  std::int64_t maxBlockUploadParallelism = 2;
  std::int64_t defaultBlockSize = 2 * 1024 * 1024;
  // Direct block addresses are fetched over https only; test modes also allow http.
  bool allowPlainHTTP = false;
  // The local crypto service, asked which proxies reach a direct address; empty: none.
  std::string cryptoServerAddress;
  // Waits between upload attempts scale with this (0.5 s in production).
  std::chrono::milliseconds uploadRetryStep{500};
};

// A status other than OK as a failure: "requestID=<hex>, errMsg=<text>: (method=M, err=S)".
Error StatusError(const ::collection::FSRequest& req, const ::collection::FSMessage& answer);

}  // namespace zx::csclient
