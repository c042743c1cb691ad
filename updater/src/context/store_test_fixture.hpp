#pragma once

// For the store's tests: a fresh data folder, helpers to write its files, and the log records
// the code under test sends.

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_dir.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::context::testing {

class StoreFixture {
 public:
  StoreFixture() : ctx(UpdaterContext::with_data_dir(std::filesystem::path(dir_.path()) / "data")) {
    previous_ = set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~StoreFixture() { set_log_sink(std::move(previous_)); }

  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<LogRecord> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  zx::testing::TestDir dir_{"zx-updater"};

 public:
  UpdaterContext ctx;

 private:
  LogSink previous_;
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace zx::updater::context::testing
