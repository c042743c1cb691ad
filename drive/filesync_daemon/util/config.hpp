#pragma once

// The drive client's configuration for one run: addresses of the local crypto service, the
// local web application, its own loopback interface and the collection server, its folders,
// the proxy list, the run mode and the module configuration.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/util/mode.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/util/proxies.hpp"

namespace zx::util {

// The read interface that the rest of the drive client holds.
class ConfigI {
 public:
  virtual ~ConfigI() = default;
  virtual std::string BackendHTTPAddress() const = 0;
  virtual std::string BackendWSAddress() const = 0;
  virtual std::string CryptoAddress() const = 0;
  virtual std::string DaemonAddress() const = 0;
  virtual std::string DaemonDir() const = 0;
  virtual std::string DataDir() const = 0;
  virtual std::string EditDir() const = 0;
  virtual bool LocalSync() const = 0;
  virtual std::string LocalWebAddress() const = 0;
  virtual std::string LogDir() const = 0;
  virtual bool LogFetch() const = 0;
  virtual util::Mode Mode() const = 0;
  virtual const ModuleConfigMapI& ModuleConfigMap() const = 0;
  virtual std::string ZXName() const = 0;
  virtual std::vector<util::Proxies> Proxies() const = 0;
  virtual void SetProxies(std::vector<util::Proxies> proxies) = 0;
  virtual std::string TempDir() const = 0;
};

struct configOptions {
  bool localSync = false;
  std::string moduleConfigFile;  // empty: found from the working folder
};
using ConfigOption = std::function<void(configOptions&)>;
ConfigOption WithLocalSync(bool localSync);
// The module configuration is read from this file (when not empty).
ConfigOption WithModuleConfigFile(std::string file);

// The user-key source unless the environment names another.
inline constexpr std::string_view kDefaultUserKeySource = "cryptoServer";
inline constexpr std::string_view kDefaultZXName = "Zembrix_Test";

// The addresses one run mode selects.
struct ModeAddresses {
  std::string cryptoDaemonAddress;  // with scheme
  std::string localWebappAddress;   // with scheme
  std::string daemonHost;
  int daemonPort = 0;
  std::string backendServerAddress;
  std::string backendWSAddress;
};
// The built-in table; an unknown name gives no entry.
std::optional<ModeAddresses> LookupModeAddresses(std::string_view mode);

class Config final : public ConfigI {
 public:
  struct Fields {
    std::string cryptoDaemonAddress;
    std::string localWebappAddress;
    std::string filesyncDaemonAddress;
    std::string backendServerAddress;
    std::string backendWSAddress;
    std::string daemonDir;
    std::string daemonDirName;
    std::string dataDir;
    std::string tempDir;
    std::string logDir;
    bool localSync = false;
    bool logFetch = false;
    std::string uks;
    util::Mode mode;
  };
  Config(Fields fields, std::unique_ptr<ModuleConfigMapI> moduleConfigMap);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

  std::string BackendHTTPAddress() const override { return f_.backendServerAddress; }
  std::string BackendWSAddress() const override { return f_.backendWSAddress; }
  std::string CryptoAddress() const override { return f_.cryptoDaemonAddress; }
  std::string DaemonAddress() const override;
  // The address the daemon really listens on, once it took a free port.
  void SetDaemonAddress(std::string address);
  std::string DaemonDir() const override { return f_.daemonDir; }
  std::string DataDir() const override { return f_.dataDir; }
  std::string EditDir() const override;
  bool LocalSync() const override { return f_.localSync; }
  std::string LocalWebAddress() const override { return f_.localWebappAddress; }
  std::string LogDir() const override { return f_.logDir; }
  bool LogFetch() const override { return f_.logFetch; }
  util::Mode Mode() const override { return f_.mode; }
  const ModuleConfigMapI& ModuleConfigMap() const override { return *moduleConfigMapI_; }
  std::string ZXName() const override { return f_.daemonDirName; }
  std::vector<util::Proxies> Proxies() const override;
  void SetProxies(std::vector<util::Proxies> proxies) override;
  std::string TempDir() const override { return f_.tempDir; }
  std::string UKS() const { return f_.uks; }

 private:
  mutable std::mutex mu_;
  mutable std::mutex addressMu_;  // the daemon address alone, which changes once at start
  Fields f_;
  std::vector<util::Proxies> proxyConf_;
  std::unique_ptr<ModuleConfigMapI> moduleConfigMapI_;
};

// Builds the configuration; every failure is returned (NewConfig turns it into a fatal record).
zx::Result<std::unique_ptr<Config>> BuildConfig(util::Mode mode, std::string_view filesyncPortFlag,
                                                std::string_view backendServerFlag, std::string_view wsAddressFlag,
                                                std::string_view daemonDirFlag, std::string_view zxDirNameFlag,
                                                std::string_view dataDirFlag, std::string_view tempDirFlag,
                                                bool logFetch, std::string_view logDir,
                                                const std::vector<ConfigOption>& opts = {});

// As BuildConfig, but a failure ends the process with status 1 after one line on standard error,
// "Error: " and the reason (no log is set up yet where a configuration is made).
std::unique_ptr<Config> NewConfig(util::Mode mode, std::string_view filesyncPortFlag,
                                  std::string_view backendServerFlag, std::string_view wsAddressFlag,
                                  std::string_view daemonDirFlag, std::string_view zxDirNameFlag,
                                  std::string_view dataDirFlag, std::string_view tempDirFlag, bool logFetch,
                                  std::string_view logDir, const std::vector<ConfigOption>& opts = {});

}  // namespace zx::util
