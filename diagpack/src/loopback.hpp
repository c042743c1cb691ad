#pragma once

// The two loopback services the collector calls, always at the prod mode's ports. A build with
// the test seams lets ZX_DIAGPACK_DRIVE_URL and ZX_DIAGPACK_CRYPTO_URL name other origins, so
// tests reach stand-ins on free ports.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::diagpack {

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

std::string driveClientURL(std::string_view route);
std::string cryptoServiceURL(std::string_view route);

// One PUT with no body; every status is an answer.
Result<LoopbackAnswer> put(const std::string& url);

}  // namespace zx::diagpack
