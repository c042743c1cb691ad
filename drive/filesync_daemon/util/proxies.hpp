#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace zx::util {

// A parsed proxy address.
struct ProxyURL {
  std::string scheme;
  std::string user;      // empty without credentials
  std::string password;  // never logged
  std::string host;
  std::string port;      // empty when the address names none
  std::string text;      // the address as given
  // The address without its user:password part, for records and messages.
  std::string Redacted() const;
};

// A proxy record of the local crypto service's proxy answer.
struct Proxies {
  std::string HTTP;   // JSON "http"
  std::string HTTPS;  // JSON "https"

  // The parsed HTTPS proxy; no address (and no error) when HTTPS is empty.
  zx::Result<std::optional<ProxyURL>> HTTPSProxyURL(std::string_view userID) const;
  bool operator==(const Proxies&) const = default;
};

void to_json(nlohmann::json& j, const Proxies& p);
void from_json(const nlohmann::json& j, Proxies& p);

}  // namespace zx::util
