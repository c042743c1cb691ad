#pragma once

// Helpers for request tests on the stand-in fixture: a capture of the process log, and a
// protocol-1 collection made on the server with real keys.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient::testing {

// Keeps every record of the process logger while it lives.
class LogCapture final : public logging::HookI {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    logging::StandardLogger().AddHook(c);
    return c;
  }
  ~LogCapture() override = default;
  void Uninstall() { logging::StandardLogger().RemoveHook(this); }
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  Status Fire(const logging::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return {};
  }
  std::vector<logging::Record> Messages(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<logging::Record> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }
  // Whether any record holds the text in its message or in a text field.
  bool Mentions(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message.find(text) != std::string::npos) return true;
      for (const auto& [k, v] : r.fields) {
        if (const auto* s = std::get_if<std::string>(&v); s && s->find(text) != std::string::npos) return true;
        if (const auto* e = std::get_if<Error>(&v); e && e->message().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

// A protocol-1 collection created on the server by the client's user.
inline std::shared_ptr<collection::CollectionV1> CreateV1Collection(Client& client, const collection::PrivateKey& userKey,
                                                                    const std::string& name) {
  auto init = collection::NewInitCollection(userKey, name, 1, client.GetUserID());
  EXPECT_TRUE(init.has_value()) << init.error().message();
  if (!init) return nullptr;
  ::collection::FSRequest r;
  r.set_method(::collection::INIT);
  r.set_api_version(client.GetAPIVersion());
  r.set_collection_id((*init)->GetID().str());
  *r.mutable_init() = (*init)->GetInitRequest();
  r.mutable_init()->set_protocol_version(1);
  auto answer = client.CallAndCheckStatus(r, {});
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  return (*init)->AsCollection();
}

}  // namespace zx::csclient::testing
