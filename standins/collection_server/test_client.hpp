#pragma once

// A minimal signed client of the stand-in for tests that need a real loopback connection but
// not the drive client's own connection machinery: one user and device with fixed keys, each
// request signed in the device form, any number of calls in flight, answers matched by id.

#include <memory>
#include <string>

#include "common/error.hpp"

namespace collection {
class FSRequest;
class FSMessage;
}  // namespace collection

namespace zx::collserver {

class CollectionServer;

class TestClient {
 public:
  struct Impl;

  // Registers the user's and device's verify keys with the server and dials it. Keys are
  // derived from the user id, so two clients of one user share them.
  static Result<std::unique_ptr<TestClient>> Connect(CollectionServer& server, const std::string& userID,
                                                     const std::string& deviceID);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Fails only when no answer came (connection closed).
  Result<::collection::FSMessage> Call(const ::collection::FSRequest& request);
  const std::string& UserID() const;
  const std::string& DeviceID() const;
  void Close();

 private:
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::collserver
