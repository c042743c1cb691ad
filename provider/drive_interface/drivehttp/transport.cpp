/*
 * Turns a form into one multipart PUT and sorts the outcome into results and failures.
 * CallHTTPNoRetBody and CallHTTPEndByte both go through callHTTP, which hands back a reply
 * whatever its status; judging the status is left to those two. The calls share one HTTP client,
 * held behind a mutex so that it can be swapped for one with another limit.
 */
#include "provider/drive_interface/drivehttp/transport.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "common/http/http_client.hpp"
#include "provider/drive_interface/drivehttp/errors.hpp"

namespace zx::skyfold::drivehttp {

namespace {

struct SharedClient {
  std::mutex mu;
  std::shared_ptr<http::HTTPClient> client =
      std::make_shared<http::HTTPClient>(http::DialAndOverallLimits({}, kCallTimeout));
};

// Built on first use, which C++ makes thread-safe, and not deleted, so that a call made during
// static destruction still finds the client.
SharedClient& shared() {
  static SharedClient* s = new SharedClient();  // lives for the whole process
  return *s;
}

// Takes a counted reference and frees the lock before the request runs, so calls do not wait for
// each other here and one under way keeps its old client alive when SetCallTimeoutForTesting swaps
// it.
std::shared_ptr<http::HTTPClient> transportClient() {
  std::lock_guard lock(shared().mu);
  return shared().client;
}

}  // namespace

void SetCallTimeoutForTesting(std::chrono::milliseconds limit) {
  auto fresh = std::make_shared<http::HTTPClient>(http::DialAndOverallLimits({}, limit));
  std::lock_guard lock(shared().mu);
  shared().client = std::move(fresh);
}

Result<Reply> callHTTP(const Context& ctx, const Form& form, std::string_view address, std::string_view route) {
  const std::string url = std::string(address) + std::string(route);
  http::Request request{.method = "PUT", .url = url, .multipart = true, .ctx = &ctx};
  for (const auto& [name, value] : form) request.formFields.emplace_back(name, FormValueText(value));
  auto res = transportClient()->Do(request);
  if (!res) return std::unexpected(res.error().wrap("endpoint call failed"));
  return Reply{res->status, std::move(res->statusText), std::move(res->body)};
}

Status CallHTTPNoRetBody(const Context& ctx, const Form& form, std::string_view address, std::string_view route) {
  auto reply = callHTTP(ctx, form, address, route);
  if (!reply) return std::unexpected(reply.error());
  if (reply->StatusCode == 200) return {};
  return std::unexpected(NewHTTPError({std::string(route), reply->StatusCode, std::move(reply->Body)}));
}

Result<std::string> CallHTTPEndByte(const Context& ctx, const Form& form, std::string_view address,
                                    std::string_view route) {
  auto reply = callHTTP(ctx, form, address, route);
  if (!reply) return std::unexpected(reply.error());
  if (reply->StatusCode == 200) return std::move(reply->Body);
  return fail(fmt::format("endpoint {} call failed with status {}. Body: {}", route, reply->Status, reply->Body));
}

}  // namespace zx::skyfold::drivehttp
