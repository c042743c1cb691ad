// The proxies to try for one request: the auto-config scripts' answers, then the manual proxies.

#include <mutex>

#include <fmt/format.h>

#include "common/url/url.hpp"
#include "updater/proxy_manager/proxy_manager.hpp"
#include "updater/proxy_manager/src/pac_script.hpp"
#include "updater/src/context/log_facade.hpp"

namespace zx::updater::proxy_manager {
namespace {

using context::LogLevel;
constexpr std::string_view kLibTarget = "proxy_manager";

std::mutex g_limits_mu;
PacLimits g_limits;

void warn(std::string text) { context::log(LogLevel::Warn, kLibTarget, std::move(text)); }

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "PROXY h:p; HTTPS h:p; DIRECT" as proxy URLs, in the answer's order.
std::vector<std::string> proxies_of_answer(std::string_view answer) {
  std::vector<std::string> proxies;
  while (true) {
    const auto end = answer.find(';');
    const std::string_view item = trimmed(answer.substr(0, end));
    if (item != "DIRECT") {
      const auto space = item.find(' ');
      const std::string_view keyword = item.substr(0, space);
      const std::string_view rest = space == std::string_view::npos ? std::string_view() : item.substr(space + 1);
      std::string text;
      if (space != std::string_view::npos && (keyword == "PROXY" || keyword == "HTTP")) text = "http://" + std::string(rest);
      if (space != std::string_view::npos && keyword == "HTTPS") text = "https://" + std::string(rest);
      if (text.empty()) {
        warn(fmt::format("invalid rule {}", item));
      } else if (auto parsed = url::parse(text)) {
        proxies.push_back(std::move(*parsed));
      } else {
        warn(fmt::format("Error {} for url {} at rule {}", parsed.error().message(), rest, item));
      }
    }
    if (end == std::string_view::npos) break;
    answer.remove_prefix(end + 1);
  }
  return proxies;
}

bool fits(ProxyKind kind, std::string_view url) {
  if (kind == ProxyKind::AllTargets) return true;
  if (kind == ProxyKind::HttpTargets) return url.starts_with("http:");
  if (kind == ProxyKind::HttpsTargets) return url.starts_with("https:");
  return false;
}

}  // namespace

void set_pac_limits(PacLimits limits) {
  std::lock_guard lock(g_limits_mu);
  g_limits = std::move(limits);
}

PacLimits pac_limits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

std::vector<std::string> get_system_proxies(const std::vector<ProxyConfiguration>& settings, std::string_view url,
                                            const Context& stopping) {
  const PacLimits limits = pac_limits();
  std::vector<std::string> result;
  for (const auto& entry : settings) {
    if (entry.kind != ProxyKind::AutoConfigScript) continue;
    auto script = fetch_pac_script(entry.url, limits, stopping);
    if (!script) {
      warn(std::move(script.error()));
      continue;
    }
    context::log(LogLevel::Debug, kLibTarget, *script);
    auto answer = evaluate_pac_script(*script, url, limits, stopping);
    if (!answer) {
      warn(std::move(answer.error()));
      continue;
    }
    for (auto& proxy : proxies_of_answer(*answer)) result.push_back(std::move(proxy));
  }
  for (const auto& entry : settings) {
    if (fits(entry.kind, url)) result.push_back(entry.url);
  }
  return result;
}

}  // namespace zx::updater::proxy_manager
