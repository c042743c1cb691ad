#pragma once

// One entry of the console user's proxy settings, as the update context keeps them: a kind and
// a parsed URL (the proxy's, or the auto-config script's).

#include <string>

namespace zx::updater::proxy_manager {

enum class ProxyKind { HttpTargets, HttpsTargets, AllTargets, AutoConfigScript };

struct ProxyConfiguration {
  ProxyKind kind = ProxyKind::AllTargets;
  std::string url;
  bool operator==(const ProxyConfiguration&) const = default;
};

}  // namespace zx::updater::proxy_manager
