#include "drive/cli/daemon/cors.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.hpp"
#include "drive/cli/daemon/frame.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/report.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::daemon {
namespace {

net::FrontDecision refused() { return net::FrontDecision{net::HttpResponse{403, {}, {}, {}}, {}}; }

std::string faultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

net::FrontDecision CORShandler::ServeHTTP(const net::HttpRequest& request) const {
  auto host = request.headers.get("Host");
  std::string lowerHost = host ? utf8::ToLower(*host) : std::string();
  if (!host || (allowedHosts && std::find(allowedHosts->begin(), allowedHosts->end(), lowerHost) == allowedHosts->end())) {
    logging::Entry().WithField("requestHost", host.value_or("")).Info("Request for host not allowed");
    return refused();
  }

  net::FrontDecision decision;
  auto origin = request.headers.get("Origin");
  if (origin && !origin->empty()) {
    if (std::find(allowedOrigins.begin(), allowedOrigins.end(), *origin) == allowedOrigins.end()) {
      logging::Entry()
          .WithField("requestOrigin", *origin)
          .WithField("allowedOrigins", fmt::format("{}", allowedOrigins))
          .Info("Request from origin not allowed");
      return refused();
    }
    decision.headers.set("Access-Control-Allow-Methods", "OPTIONS, PUT");
    decision.headers.set("Access-Control-Allow-Headers", "Accept, Content-Type, Content-Length, Accept-Encoding");
    decision.headers.set("Access-Control-Allow-Origin", std::string(*origin));
  }
  if (request.method == "OPTIONS") decision.answer = net::HttpResponse{200, {}, {}, {}};
  return decision;
}

void CORShandler::OnFault(const net::HttpRequest& request, std::exception_ptr fault) const {
  std::string message = faultText(fault);
  Request parsed(request);
  auto uid = extractNonEmptyLowerCaseUID(parsed);
  std::string userID = uid ? *uid : std::string();
  logging::UserField(userID).WithField("panicMsg", message).Warn("[HTTP] handler fault");
  reportRequest("fatal", message, userID, request);
}

}  // namespace zx::daemon
