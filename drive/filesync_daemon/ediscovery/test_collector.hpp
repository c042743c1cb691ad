#pragma once

// The stand-in syslog collector for tests: started as a program on a free loopback port; the
// lines it received are read back from its output.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/child_process.hpp"

namespace zx::ediscovery::testing {

class Collector {
 public:
  // Starts the program and learns its address; address() is empty when that failed.
  Collector() {
    auto c = ChildProcess::Start({ZX_SYSLOG_COLLECTOR_BIN});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return;
    child_ = std::move(*c);
    auto line = child_->WaitForLine("listening on ", kWait);
    EXPECT_TRUE(line.has_value()) << line.error().message();
    if (line) address_ = line->substr(line->find("127.0.0.1:"));
  }
  const std::string& address() const { return address_; }
  // The next message the collector received.
  Result<std::string> next() { return child_->NextLine(kWait); }

 private:
  static constexpr std::chrono::seconds kWait{20};
  std::unique_ptr<ChildProcess> child_;
  std::string address_;
};

}  // namespace zx::ediscovery::testing
