#include "diagpack/src/net_section.hpp"

#include <charconv>
#include <cstdlib>

#include "common/wait_group.hpp"

namespace zx::diagpack {
namespace {

// The collection server, the web site, the update server and the object storage the product
// keeps its downloads in.
std::vector<Service> fixedServices() {
  return {{443, "https", "cs.zembrix.com"},
          {443, "https", "zembrix.com"},
          {443, "https", "updates.zembrix.com"},
          {443, "https", "s3.amazonaws.com"}};
}

[[maybe_unused]] std::vector<Service> parseServices(std::string_view list) {
  std::vector<Service> services;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::uint32_t port = 0;
    std::string_view digits = item.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    services.push_back({port, "https", std::string(item.substr(0, colon))});
  }
  return services;
}

}  // namespace

std::vector<Service> scanServices() {
#ifdef ZX_TEST_HOOKS
  if (const char* v = std::getenv("ZX_DIAGPACK_SERVICES"); v != nullptr && *v != '\0') return parseServices(v);
#endif
  return fixedServices();
}

ServiceScans::ServiceScans(const std::vector<Service>& services, Clock& clock) : results_(0, clock) {
  auto finished = std::make_shared<WaitGroup>();
  finished->Add(services.size());
  for (const Service& service : services) {
    scans_.emplace_back([this, service, &clock, finished] {
      auto scanned = service.ScanTLS(clock);
      // The section takes every result before the channel closes, so the hand-over only waits.
      (void)results_.send(ServiceResult{service.Domain, std::move(scanned.text), std::move(scanned.status)});
      finished->Done();
    });
  }
  closer_ = std::jthread([this, finished] {
    finished->Wait();
    results_.close();
  });
}

ServiceScans::~ServiceScans() {
  // A reader that stopped early must not leave a scan blocked on its hand-over.
  results_.close();
}

std::unique_ptr<ServiceScans> runServices(const std::vector<Service>& services, Clock& clock) {
  return std::make_unique<ServiceScans>(services, clock);
}

Output getNetRoutes() { return runSystemTool("route.exe", {"PRINT"}); }

void zippinNet(Zipper& zipper, std::ostream& err, Clock& clock) {
  zipper.Prefix = "net";
  auto scans = runServices(scanServices(), clock);
  for (;;) {
    auto result = scans->results().receive();
    if (!result) break;
    if (!result->Scanned) err << result->Scanned.error().wrap("Error scanning TLS").message() << "\n";
    if (auto added = zipper.ZipContent(result->Domain + ".txt", result->Result); !added) {
      err << added.error().wrap("Error zipping services").message() << "\n";
    }
  }
  auto routes = getNetRoutes();
  std::string content = routes.status ? std::move(routes.text)
                                      : "Error calling getNetRoutes(): " + routes.status.error().message() + "\n";
  if (auto added = zipper.ZipContent("routes.txt", content); !added) {
    err << added.error().wrap("Error zipping getNetRoutes()").message() << "\n";
  }
}

}  // namespace zx::diagpack
