/*
 * Starts the service program as a child and learns its address from the first line it prints,
 * since port 0 leaves the choice of port to the child.
 */
#include "standins/crypto_service/process.hpp"

namespace zx::cryptoservice {

namespace {
// Must match the wording that the program's serve command prints before its address.
constexpr std::string_view kListening = "listening on ";
}

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(const std::string& binary, const std::string& worldPath,
                                                              const std::vector<std::string>& extraArgs,
                                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {binary, "serve", "--world", worldPath, "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  auto child = ChildProcess::Start(std::move(args));
  if (!child) return fail(child.error());
  std::unique_ptr<ServiceProcess> p(new ServiceProcess());
  // The child is handed over before the wait, so the failing returns below release it along with
  // p.
  p->child_ = std::move(*child);
  auto line = p->child_->NextLine(timeout);
  if (!line) return fail(binary + ": did not report its address: " + line.error().message());
  auto at = line->find(kListening);
  if (at == std::string::npos) return fail(binary + ": unexpected first line: " + *line);
  p->baseURL_ = line->substr(at + kListening.size());
  // The digits after the last colon: an address ending in ":40123" gives port 40123.
  p->port_ = static_cast<std::uint16_t>(std::stoi(p->baseURL_.substr(p->baseURL_.rfind(':') + 1)));
  return p;
}

ServiceProcess::~ServiceProcess() = default;

int ServiceProcess::Stop() { return child_->Stop(); }

void ServiceProcess::Kill() { child_->Kill(); }

}  // namespace zx::cryptoservice
