#include "drive/filesync_daemon/csclient/config.hpp"

#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::csclient {

Result<csclientConfig> GetCsclientConfig(const util::ModuleConfigMapI& moduleConfigMap) {
  auto yaml = util::GetModuleConfig<util::CsclientConfigYaml>(moduleConfigMap, util::kModuleCsclient);
  if (!yaml) return fail(yaml.error());
  return csclientConfig{yaml->MaxParallelism, yaml->MaxBulkUpdateActions, yaml->MaxBlockUploadParallelism,
                        yaml->UploadMaxRetries, yaml->DefaultBlockSize};
}

std::string CSConfig::BackendHTTPAddress() const { return config_.BackendHTTPAddress(); }
std::string CSConfig::BackendWSAddress() const { return config_.BackendWSAddress(); }
std::string CSConfig::CryptoAddress() const { return config_.CryptoAddress(); }
const util::ModuleConfigMapI& CSConfig::ModuleConfigMap() const { return config_.ModuleConfigMap(); }
std::vector<util::Proxies> CSConfig::Proxies() const { return config_.Proxies(); }

Result<std::string> CSConfig::FetchCertifiPatchLocation(const std::string& userID) const {
  return cryptorequest::FetchCertifiPatchLocation(config_.CryptoAddress(), userID);
}

}  // namespace zx::csclient
