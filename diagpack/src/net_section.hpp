#pragma once

// The network section ("net"): a TLS scan of each internet service the product talks to, in
// parallel, then the routing table.

#include <memory>
#include <thread>
#include <ostream>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "diagpack/src/tls_scan.hpp"
#include "diagpack/src/zipper.hpp"

namespace zx::diagpack {

// The services scanned, in order. A build with the test seams takes ZX_DIAGPACK_SERVICES
// ("host:port,...") in their place, so tests scan loopback servers.
std::vector<Service> scanServices();

// The scans' results as they finish; closed after the last. The scans own their threads, which
// the returned object joins when it goes.
class ServiceScans {
 public:
  ServiceScans(const std::vector<Service>& services, Clock& clock);
  ~ServiceScans();
  Channel<ServiceResult>& results() { return results_; }

 private:
  Channel<ServiceResult> results_;
  std::vector<std::jthread> scans_;
  std::jthread closer_;
};
std::unique_ptr<ServiceScans> runServices(const std::vector<Service>& services, Clock& clock = Clock::system());

Output getNetRoutes();

// Each failure is reported on err as one line; the section goes on.
void zippinNet(Zipper& zipper, std::ostream& err, Clock& clock = Clock::system());

}  // namespace zx::diagpack
