#pragma once

// The provider's loopback HTTP interface for the shell extension, its own command line and the
// diagnostics pages: on 127.0.0.1 at the mode's port, serving in tasks of its own until shut
// down. It only reads the map of running users, so a user started later is found.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::httpserver {

using usercontext::UserContextMap;

struct ServerBuildInfo {
  std::string Version;
  std::string BuildCommit;
};
// Filled by the start command before the server runs; read by the system-information page.
void SetServerBuildInfo(ServerBuildInfo info);
ServerBuildInfo GetServerBuildInfo();
// Unix milliseconds of the first router build; 0 until then.
std::int64_t ServerStartedAt();

// "prod" 4421, "staging" 6221, "dev" 2421; any other text fails with "invalid zx mode: %v.
// Expected %v". Outside prod the development-only SKYFOLD_PORT replaces it, for the server and
// for the command line's calls to it alike.
zx::Result<int> GetSkyfoldPort(const std::string& mode);

class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  // Stops listening and waits for the requests in progress, with no time limit. Fails when the
  // listener does not close.
  zx::Status Shutdown();
  // The port served; 0 when listening failed.
  std::uint16_t Port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Fails only for a mode outside the table. Outside prod the development-only SKYFOLD_PORT
// replaces the mode's port (0: a free one). A failure to listen is logged as "[HTTP] Server
// error" and leaves a server that serves nothing; the provider runs on without its interface.
zx::Result<std::unique_ptr<Server>> RunHTTPServer(const std::string& mode, const UserContextMap& usersContext);

}  // namespace zx::skyfold::httpserver
