#pragma once

// The proxies the update service may reach its registry through: the Internet settings of the
// account whose identity the calling thread carries, and the proxies to try for one target.
// Until proxy discovery is built, no settings are read and the proxies to try are the manual
// all-targets entries.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zx::updater::proxy_manager {

enum class ProxyKind { HttpTargets, HttpsTargets, AllTargets, AutoConfigScript };

struct ProxyConfiguration {
  ProxyKind kind = ProxyKind::AllTargets;
  std::string url;
  bool operator==(const ProxyConfiguration&) const = default;
};

// The error is the text with which reading gives up on the calling thread (the hive or the
// Internet Settings key cannot be opened): the end of that thread's work, not a failure of the
// settings themselves, which leave an unusable value out.
std::expected<std::vector<ProxyConfiguration>, std::string> read_internet_settings();

// The proxy URLs to try for the target, in order; takes the context's `system_proxies`.
std::vector<std::string> get_system_proxies(const std::vector<ProxyConfiguration>& system_proxies,
                                            std::string_view target);

}  // namespace zx::updater::proxy_manager
