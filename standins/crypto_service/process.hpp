#pragma once

// Runs the stand-in as a child process, for tests that want a real separate program.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/error.hpp"

namespace zx::cryptoservice {

class ServiceProcess {
 public:
  // Starts `<binary> serve --world <worldPath> --port 0 <extraArgs...>` and waits for the line
  // that names its address.
  static Result<std::unique_ptr<ServiceProcess>> Start(const std::string& binary, const std::string& worldPath,
                                                       const std::vector<std::string>& extraArgs = {"--test-hooks"},
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Asks the program to stop and waits for it; the exit status, or -1 when it was killed.
  int Stop();
  // Ends the program at once, as a crash would.
  void Kill();

  std::string base_url() const { return baseURL_; }
  int pid() const { return child_->pid(); }
  std::uint16_t port() const { return port_; }

 private:
  ServiceProcess() = default;

  std::unique_ptr<ChildProcess> child_;
  std::string baseURL_;
  std::uint16_t port_ = 0;
};

}  // namespace zx::cryptoservice
