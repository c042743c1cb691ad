#include "diagpack/src/loopback.hpp"

#include <chrono>
#include <cstdlib>

#include "common/http/http_client.hpp"

namespace zx::diagpack {
namespace {

std::string origin(const char* fixed, [[maybe_unused]] const char* variable) {
#ifdef ZX_TEST_HOOKS
  if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') return v;
#endif
  return fixed;
}

}  // namespace

std::string driveClientURL(std::string_view route) {
  return origin("http://127.0.0.1:4420", "ZX_DIAGPACK_DRIVE_URL") + std::string(route);
}

std::string cryptoServiceURL(std::string_view route) {
  return origin("http://127.0.0.1:4002", "ZX_DIAGPACK_CRYPTO_URL") + std::string(route);
}

Result<LoopbackAnswer> put(const std::string& url) {
  // A dump of every task's stack or the account list comes back well within these limits; a
  // service that hangs must not hold up the rest of the archive.
  static http::HTTPClient client(
      http::DialAndOverallLimits(std::chrono::seconds(2), std::chrono::seconds(30)));
  http::Request request;
  request.method = "PUT";
  request.url = url;
  auto answer = client.Do(request);
  if (!answer) return fail(answer.error());
  return LoopbackAnswer{answer->status, std::move(answer->body)};
}

}  // namespace zx::diagpack
