#include "drive/cli/daemon/run.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "drive/cli/daemon/server.hpp"
#include "drive/cli/daemon/user_store.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/testutil/test_keys.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "platform/fs/paths.hpp"
#include "platform/shell/associations.hpp"

namespace zx::daemon {
namespace {

// Creates the folder and its parents, owner-only. A Windows path names the folder of its
// mapped volume.
bool makeFolder(const std::string& path) {
  auto native = platform::fs::ToNative(path);
  if (!native) return false;
  std::error_code ec;
  std::filesystem::create_directories(*native, ec);
  if (ec) return false;
  ::chmod(native->c_str(), 0700);
  return true;
}

// The test key source makes its accounts through a backend client that reads its settings for
// as long as it lives: the client owns them.
std::shared_ptr<userkeys::UserKeySource> makeTestKeySource(const util::Config& c) {
  auto settings = std::make_shared<csclient::CSConfig>(c);
  auto maker = csclient::backendHTTPClient::ForTestUsers(*settings, c.Mode());
  if (!maker) logging::Entry().WithError(maker.error()).Fatal("runDaemon: unable to make the test user source");
  std::shared_ptr<csclient::BackendHTTPClientI> client(maker->release(),
                                                       [settings](csclient::BackendHTTPClientI* p) { delete p; });
  return std::make_shared<testutil::TestUsersKeysSource>(c.UKS(), std::move(client));
}

// Outside prod the desktop programs that the routes reach may be others (a test's recorders,
// a stand-in of the handle-listing tool), and the user's default applications kept elsewhere.
void useProgramsNamedByEnvironment() {
  const auto use = [](const char* name, void (*set)(std::string)) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') set(v);
  };
  use("ZX_OPENER_PROGRAM", osutil::SetOpenerProgram);
  use("ZX_HANDLE_EXE_PATH", osutil::SetHandleExePath);
  use("ZX_HANDLE_EXE_DIGEST", osutil::SetHandleExeDigest);
  use("ZX_HANDLE_EULA_FILE", osutil::SetHandleEulaValueFile);
  use("ZX_DEFAULT_APPS_DIR", platform::shell::SetAssociationsFolder);
}

}  // namespace

std::shared_ptr<userkeys::UserKeySource> NewUserKeySource(const util::Config& c) {
  if (c.UKS() == "cryptoServer") return userkeys::NewUserKeysCryptoSource(c.CryptoAddress());
  return makeTestKeySource(c);
}

void Run(util::Config& c, std::string_view commit, ShouldLoadUserFunc shouldLoadUserFunc, int wsPoolSize) {
  if (c.DaemonDir().empty()) logging::Entry().Fatal("runDaemon: missing basedir");
  if (c.BackendHTTPAddress().empty()) logging::Entry().Fatal("runDaemon: missing backendHTTPAddress");
  if (c.BackendWSAddress().empty()) logging::Entry().Fatal("runDaemon: missing backendWSAddress");
  if (c.CryptoAddress().empty()) logging::Entry().Fatal("runDaemon: missing cryptoServerAddress");

  if (!makeFolder(c.DaemonDir())) logging::Entry().Fatal(fmt::format("unable to create basedir {}\n", c.DaemonDir()));
  if (!makeFolder(c.DataDir())) logging::Entry().Fatal(fmt::format("unable to create dataDir {}", c.DataDir()));

  logging::Entry()
      .WithField("UKS", c.UKS())
      .WithField("commitID", commit)
      .WithField("addr", c.DaemonAddress())
      .WithField("logDir", c.LogDir())
      .WithField("driveRootDir", c.DaemonDir())
      .WithField("metadataDir", c.DataDir())
      .Info("[CONFIG]");

  if (c.Mode().ZembrixMode() != "prod") useProgramsNamedByEnvironment();

  std::shared_ptr<userkeys::UserKeySource> source = NewUserKeySource(c);

  // Every producer of push notifications puts them here; the subscribers take them out.
  auto pipe = std::make_shared<asyncjob::NotificationPipe>();
  auto made = NewUserStore(c, source, std::move(shouldLoadUserFunc), pipe, wsPoolSize);
  if (!made) logging::Entry().WithError(made.error()).Fatal("runDaemon: unable to start the user store");
  auto userStore = std::move(*made);
  auto env = std::make_unique<DaemonEnv>(c, userStore, source);

  auto server = Server::Start(c, std::move(env), pipe);
  if (!server) {
    std::cout << server.error().message() << std::endl;
    logging::Entry().WithError(server.error()).Error("runDaemon: unable to serve");
    std::exit(1);
  }
  std::cout << "listening on " << (*server)->Address() << std::endl;
  (*server)->Wait();
  userStore->Stop();
}

}  // namespace zx::daemon
