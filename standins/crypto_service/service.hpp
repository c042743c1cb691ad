#pragma once

// A stand-in for the local crypto service: a loopback HTTP server that answers the service's
// routes for the users of a world, with fault hooks for tests.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::cryptoservice {

struct Fault {
  enum class Kind {
    kNone,
    kError,      // answer `status` with `body`
    kHang,       // answer nothing until released (or the service stops)
    kEmptyBody,  // answer 200 with an empty body
  };
  Kind kind = Kind::kNone;
  int status = 500;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string route;  // the route as registered, for example "/post/{user}/sign"
  std::string path;   // the decoded path
  std::string contentType;
  std::string body;  // empty when it was larger than the log keeps
  std::size_t bodySize = 0;
  std::string remote;  // the client's address and port: one per connection
};

struct ServiceOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // When set, "/refresh" and "/get/users/{user}/localusers" read the world again from this file
  // and new test accounts are written to it.
  std::string worldPath;
  // Serves the control routes under "/_test/" (faults, release, recorded requests).
  bool testHooks = false;
  // Keeps the newest requests for Requests() and "/_test/requests".
  bool recordRequests = true;
};

class CryptoService {
 public:
  CryptoService(World world, ServiceOptions options = {});
  ~CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // Loads the world from options.worldPath.
  static Result<std::unique_ptr<CryptoService>> FromWorldFile(ServiceOptions options);

  Status Start();
  // Stops listening: afterwards the service is down and connections are refused.
  void Stop();
  void Wait();
  std::uint16_t port() const;
  std::string base_url() const;

  // Every route of the catalogue and the control routes, as registered.
  static const std::vector<std::string>& Routes();

  // A fault for one route as registered, or "*" for every route; the route's own fault wins.
  void SetFault(const std::string& route, Fault fault);
  void ClearFaults();
  // Answers up to `count` hung requests, oldest first, as if no fault had held them.
  std::size_t ReleaseHung(std::size_t count = std::numeric_limits<std::size_t>::max());
  std::size_t HungCount() const;

  // The newest kRequestLogLimit requests, oldest first.
  static constexpr std::size_t kRequestLogLimit = 4096;
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  World world() const;
  void UpdateWorld(const std::function<void(World&)>& change);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zx::cryptoservice
