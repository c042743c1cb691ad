#pragma once

// Helpers for tests of the crypto-service clients: a stand-in service on a free port and a log
// hook that keeps the records it sees.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/filesync_daemon/logging/logging.hpp"
#include "standins/crypto_service/service.hpp"

namespace zx::httpclient::testing {

class RecordingHook : public logging::HookI {
 public:
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  Status Fire(logging::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return {};
  }
  std::vector<logging::Record> Records(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<logging::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

// Installs a recording hook on the process logger at the most verbose level for one test.
class LogCapture {
 public:
  LogCapture() : hook_(std::make_shared<RecordingHook>()), level_(logging::StandardLogger().GetLevel()) {
    logging::StandardLogger().SetLevel(logging::Level::Trace);
    logging::StandardLogger().AddHook(hook_);
  }
  ~LogCapture() {
    logging::StandardLogger().RemoveHook(hook_.get());
    logging::StandardLogger().SetLevel(level_);
  }
  std::vector<logging::Record> Records(std::string_view message) const { return hook_->Records(message); }

 private:
  std::shared_ptr<RecordingHook> hook_;
  logging::Level level_;
};

// A stand-in crypto service with a demo user, started on a free port.
struct StandIn {
  std::unique_ptr<cryptoservice::CryptoService> service;
  std::string url;

  explicit StandIn(cryptoservice::World world) {
    service = std::make_unique<cryptoservice::CryptoService>(std::move(world));
    auto started = service->Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    url = service->base_url();
  }
  StandIn() : StandIn(demoWorld()) {}

  static cryptoservice::World demoWorld() {
    auto w = cryptoservice::MakeDemoWorld("demo@zembrix.test");
    EXPECT_TRUE(w);
    return std::move(*w);
  }
};

}  // namespace zx::httpclient::testing
