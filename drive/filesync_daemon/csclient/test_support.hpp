#pragma once

// The stand-in's signed test client seen as the narrow client of block and entry requests,
// for tests and benchmarks that talk to the stand-in over loopback.

#include <memory>
#include <string>

#include "drive/filesync_daemon/csclient/block_client.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/test_client.hpp"

namespace zx::csclient {

class StandInClient final : public BlockClientI {
 public:
  explicit StandInClient(std::unique_ptr<collserver::TestClient> c) : c_(std::move(c)) {}
  Result<::collection::FSMessage> Call(const ::collection::FSRequest& req) override { return c_->Call(req); }
  std::string GetUserID() const override { return c_->UserID(); }
  std::string GetDeviceID() const override { return c_->DeviceID(); }
  std::uint64_t GetAPIVersion() const override { return 21; }

 private:
  std::unique_ptr<collserver::TestClient> c_;
};

}  // namespace zx::csclient
