#include "updater/proxy_manager/src/pac_script.hpp"

#include <fmt/format.h>

#include "common/http/http_client.hpp"
#include "common/url/url.hpp"
#include "platform/win32/library.hpp"
#include "updater/src/context/script_run.hpp"

namespace zx::updater::proxy_manager {
namespace {

std::filesystem::path helper_path(const PacLimits& limits) {
  if (!limits.helper.empty()) return limits.helper;
  char exe[4096];
  const auto length = platform::win32::GetModuleFileNameA(nullptr, exe, sizeof exe);
  return std::filesystem::path(std::string(exe, length)).parent_path() / "updater_pac";
}

}  // namespace

std::expected<std::string, std::string> fetch_pac_script(std::string_view script_url, const PacLimits& limits,
                                                         const Context& stopping) {
  // The HTTP library would also read files and other schemes; a script comes only over the web.
  auto parsed = url::parse_url(script_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return std::unexpected(fmt::format("failed to fetch pac script {}: only http and https are fetched",
                                       url::without_userinfo(script_url)));
  }
  http::HTTPClient client(http::DialAndOverallLimits(limits.connect, limits.fetch));
  http::Request request;
  request.method = "GET";
  request.url = parsed->text;
  request.proxyFromEnvironment = true;
  request.maxBody = limits.max_script;
  request.maxRedirects = 10;
  request.ctx = &stopping;
  auto response = client.Do(request);
  if (!response) {
    std::string text = response.error().message();
    // The client's text names the URL, whose user-info may be a password.
    if (auto at = text.find(parsed->text); at != std::string::npos) {
      text.replace(at, parsed->text.size(), url::without_userinfo(parsed->text));
    }
    return std::unexpected(fmt::format("failed to fetch pac script: {}", text));
  }
  // Whatever the status, the body is the script.
  return std::move(response->body);
}

std::expected<std::string, std::string> evaluate_pac_script(std::string_view script, std::string_view url,
                                                            const PacLimits& limits, const Context& stopping) {
  const auto helper = helper_path(limits);
  context::ScriptLimits run_limits;
  run_limits.output_limit = limits.max_answer;
  run_limits.drain_after_exit = std::chrono::milliseconds(500);
  run_limits.run_limit = limits.evaluation;
  run_limits.stopping = &stopping;
  auto ran = context::run_script({helper.string(), std::string(url)}, run_limits,
                                 {.stdin_text = script, .empty_environment = true});
  if (!ran) return std::unexpected(fmt::format("failed to evaluate pac script: {}", ran.error().message()));
  if (ran->killed && stopping.done()) return std::unexpected("pac script evaluation stopped: the service is stopping");
  if (ran->killed) {
    return std::unexpected(fmt::format("pac script evaluation stopped after {} ms", limits.evaluation.count()));
  }
  if (ran->out_cut) return std::unexpected(fmt::format("pac script answer longer than {} bytes", limits.max_answer));
  if (ran->exit_code == 0 || ran->exit_code == 1) {
    if (ran->exit_code == 0) return std::move(ran->out);
    return std::unexpected(std::move(ran->out));
  }
  return std::unexpected(fmt::format("pac helper ended with status {}", ran->exit_code));
}

}  // namespace zx::updater::proxy_manager
