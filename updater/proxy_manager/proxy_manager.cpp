#include "updater/proxy_manager/proxy_manager.hpp"

namespace zx::updater::proxy_manager {

std::expected<std::vector<ProxyConfiguration>, std::string> read_internet_settings() {
  return std::vector<ProxyConfiguration>{};
}

std::vector<std::string> get_system_proxies(const std::vector<ProxyConfiguration>& system_proxies,
                                            std::string_view /*target*/) {
  std::vector<std::string> proxies;
  for (const auto& config : system_proxies) {
    if (config.kind == ProxyKind::AllTargets) proxies.push_back(config.url);
  }
  return proxies;
}

}  // namespace zx::updater::proxy_manager
