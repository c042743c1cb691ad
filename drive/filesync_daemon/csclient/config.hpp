#pragma once

// The settings a collection-server client reads: a narrow view that the drive client's
// configuration serves (CSConfig below), with the crypto service's certificate-bundle lookup.
// The WebSocket client and the backend HTTP client both read it.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/util/proxies.hpp"

namespace zx::util {
class ConfigI;
}

namespace zx::csclient {

// The "csclient" module values.
struct csclientConfig {
  std::int64_t maxParallelism = 0;
  std::int64_t maxBulkUpdateActions = 0;
  std::int64_t maxBlockUploadParallelism = 0;
  std::int64_t uploadMaxRetries = 0;
  std::int64_t defaultBlockSize = 0;
};

class csConfigI {
 public:
  virtual ~csConfigI() = default;
  virtual std::string BackendHTTPAddress() const = 0;
  virtual std::string BackendWSAddress() const = 0;
  virtual std::string CryptoAddress() const = 0;
  virtual const util::ModuleConfigMapI& ModuleConfigMap() const = 0;
  virtual std::vector<util::Proxies> Proxies() const = 0;
  // Where the local crypto service keeps the patched certificate bundle.
  virtual Result<std::string> FetchCertifiPatchLocation(const std::string& userID) const = 0;
};

// The drive client's configuration seen as a csConfigI; the certificate bundle's location comes
// from the crypto service at the configuration's crypto address.
class CSConfig final : public csConfigI {
 public:
  explicit CSConfig(const util::ConfigI& config) : config_(config) {}
  std::string BackendHTTPAddress() const override;
  std::string BackendWSAddress() const override;
  std::string CryptoAddress() const override;
  const util::ModuleConfigMapI& ModuleConfigMap() const override;
  std::vector<util::Proxies> Proxies() const override;
  Result<std::string> FetchCertifiPatchLocation(const std::string& userID) const override;

 private:
  const util::ConfigI& config_;
};

Result<csclientConfig> GetCsclientConfig(const util::ModuleConfigMapI& moduleConfigMap);

}  // namespace zx::csclient
