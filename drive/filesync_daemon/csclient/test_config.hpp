/*
 * Answers each getter from a public field, so a test changes a setting by assigning the field, and
 * the next call returns the new value. The module map is the exception to returning copies: it is
 * handed out by reference and lives as long as the config object.
 */
#pragma once

// The settings a real client of the stand-in is made with, for tests and benchmarks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"

namespace zx::csclient::testing {

class TestModules final : public util::ModuleConfigMapI {
 public:
  enum class Shape { kPresent, kMissing, kOtherType };
  Shape shape = Shape::kPresent;
  // Production's values unless a test changes them.
  util::CsclientConfigYaml csclient = util::ProdModulesConfig().CsclientConfig;
  std::optional<util::ModuleConfig> RetrieveModuleConfig(std::string_view module) const override {
    // The name is checked before the shape, so another module's name gives nullopt even under
    // kOtherType.
    if (module != "csclient" || shape == Shape::kMissing) return std::nullopt;
    // Found under the right name but holding another module's settings type, which is a different
    // case for the caller than finding nothing.
    if (shape == Shape::kOtherType) return util::ModuleConfig(util::FilesyncConfigYaml{});
    return util::ModuleConfig(csclient);
  }
  void setModuleConfig(std::string, util::ModuleConfig) override {}
};

class TestConfig final : public csConfigI {
 public:
  std::string ws;
  std::string backend = "http://127.0.0.1:1";
  std::string crypto;
  std::vector<util::Proxies> proxies;
  TestModules modules;
  std::string BackendHTTPAddress() const override { return backend; }
  std::string BackendWSAddress() const override { return ws; }
  std::string CryptoAddress() const override { return crypto; }
  const util::ModuleConfigMapI& ModuleConfigMap() const override { return modules; }
  std::vector<util::Proxies> Proxies() const override { return proxies; }
  Result<std::string> FetchCertifiPatchLocation(const std::string&) const override {
    return fail("no certificate bundle here");
  }
};

}  // namespace zx::csclient::testing
