#include "drive/filesync_daemon/util/proxies.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::util {

std::string ProxyURL::Redacted() const { return logging::RedactURLUserInfo(text); }

zx::Result<std::optional<ProxyURL>> Proxies::HTTPSProxyURL(std::string_view userID) const {
  if (HTTPS.empty()) return std::optional<ProxyURL>();
  auto parsed = boost::urls::parse_uri_reference(HTTPS);
  if (!parsed) {
    zx::Error err(fmt::format("parse \"{}\": {}", logging::RedactURLUserInfo(HTTPS), parsed.error().message()));
    logging::Entry()
        .WithField("userID", userID)
        .WithError(err)
        .WithField("httpsProxyURL", HTTPS)  // the logger strips any user:password part
        .Debug("Proxies.HTTPSProxyURL");
    return zx::fail(std::move(err));
  }
  ProxyURL u;
  u.scheme = parsed->scheme();
  u.user = parsed->user();
  u.password = parsed->password();
  u.host = parsed->host();
  u.port = parsed->port();
  u.text = HTTPS;
  return std::optional<ProxyURL>(std::move(u));
}

void to_json(nlohmann::json& j, const Proxies& p) { j = nlohmann::json{{"http", p.HTTP}, {"https", p.HTTPS}}; }

void from_json(const nlohmann::json& j, Proxies& p) {
  p.HTTP = j.value("http", std::string());
  p.HTTPS = j.value("https", std::string());
}

}  // namespace zx::util
