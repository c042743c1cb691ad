#pragma once

// A TLS connection to one internet service, recorded for support: how long it took, the
// session's parameters, whether the chain is trusted for the host, and the certificates.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/clock.hpp"
#include "diagpack/src/tools.hpp"

namespace zx::diagpack {

struct Service {
  std::uint32_t Port = 0;
  std::string Scheme;
  std::string Domain;

  // The scan's log, and its failure once five attempts found no connection. Every timeout runs
  // on the clock.
  Output ScanTLS(Clock& clock = Clock::system()) const;
};

struct ServiceResult {
  std::string Domain;
  std::string Result;
  // The scan's failure, which the section reports as it takes the result.
  Status Scanned;
};

inline constexpr std::chrono::nanoseconds kFirstDialTimeout = std::chrono::milliseconds(500);
inline constexpr int kDialAttempts = 5;

}  // namespace zx::diagpack
