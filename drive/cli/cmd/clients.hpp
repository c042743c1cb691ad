#pragma once

// How commands reach their data: the running daemon's loopback routes, or the collection server
// directly as a local user whose keys the local crypto service holds.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zx::util {
class Config;
}
namespace zx::userkeys {
class UserKeySource;
}
namespace zx::csclient {
class Client;
}

namespace zx::http {
struct Response;
}
namespace zx::httpclient {
using http::Response;
}

namespace zx::cmd {

using formFields = std::vector<std::pair<std::string, std::string>>;

// PUT of the fields as a multipart form to a loopback route of the daemon, with the limits of
// sendHTTPReq; a transport failure comes back as the error.
Result<httpclient::Response> daemonPut(const std::string& url, const formFields& form);

// PUT with the fields as a multipart form; 30 seconds to connect, then 30 seconds for the rest.
// The reply body of a 200; anything else ends the process with a fatal record labelled with the
// user.
std::string sendHTTPReq(const std::string& urlWithEndpoint, const std::map<std::string, std::string>& formData,
                        std::string_view userID);

// UUID text to the padded base64url of the daemon's form fields; a text that is no UUID ends the
// process.
std::string UUIDToURLBase64(std::string_view uuid);

std::shared_ptr<userkeys::UserKeySource> makeUserKeysSource(const util::Config& config);
// A connected client as the machine's user `uid` (any letter case); the caller stops it.
std::shared_ptr<csclient::Client> makeWSWithUserKeysSource(const util::Config& config, const std::string& uid,
                                                           userkeys::UserKeySource& uks);
std::shared_ptr<csclient::Client> makeWS(const util::Config& config, const std::string& uid);

}  // namespace zx::cmd
