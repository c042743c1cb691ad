#pragma once

// The drive client's daemon: checks the configuration, makes its folders, picks the user-key
// source and the user store, and serves the loopback interface on the calling thread.

#include <functional>
#include <memory>
#include <string_view>

namespace zx::util {
class Config;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::daemon {

using ShouldLoadUserFunc = std::function<bool(std::string_view userID)>;

// The user-key source that the configuration's UKS setting names: exactly "cryptoServer" is
// the local crypto service; any other name runs on test users made through the backend.
std::shared_ptr<userkeys::UserKeySource> NewUserKeySource(const util::Config& c);

// Returns only when the server is stopped; a configuration it cannot serve with, and a
// listener that fails, end the process.
void Run(util::Config& c, std::string_view commit, ShouldLoadUserFunc shouldLoadUserFunc, int wsPoolSize);

}  // namespace zx::daemon
