#pragma once

// The proxies the update service reaches its registry through: the Internet Settings of the
// account whose identity the calling thread carries, and the proxies to try for one request.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "updater/proxy_manager/proxy_setting.hpp"

namespace zx::updater::proxy_manager {

// The proxy values of "Software\Microsoft\Windows\CurrentVersion\Internet Settings" in the
// calling thread's user's hive: the auto-config script first, then the manual proxy when it is
// enabled ("http=h:p;https=h:p" gives one entry per scheme). An unusable value is left out,
// with a warning when it is not a URL. The error is the text with which reading gives up: the
// hive or the key cannot be opened, or the hive cannot be closed.
std::expected<std::vector<ProxyConfiguration>, std::string> read_internet_settings();

// How auto-config scripts are fetched and evaluated. The script is downloaded code and the
// service may run as the system account: it is evaluated in the helper program, bounded in time
// and size, never in this process.
struct PacLimits {
  std::filesystem::path helper;  // empty: "updater_pac" beside the running program
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds fetch{30'000};
  std::size_t max_script = std::size_t{1} << 20;
  std::chrono::milliseconds evaluation{5'000};
  std::size_t max_answer = std::size_t{64} << 10;
};
void set_pac_limits(PacLimits limits);
PacLimits pac_limits();

// The proxy URLs to try for the request URL, in order: each script's answer for it (fetched and
// evaluated anew at every call), then the manual proxies that fit its scheme. A script that
// cannot be fetched or evaluated, and a rule that cannot be used, cost only themselves, with a
// warning. The end of `stopping` cuts off a fetch or an evaluation in flight.
std::vector<std::string> get_system_proxies(const std::vector<ProxyConfiguration>& settings, std::string_view url,
                                            const Context& stopping = Context());

}  // namespace zx::updater::proxy_manager
