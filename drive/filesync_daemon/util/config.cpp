#include "drive/filesync_daemon/util/config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/exit_status.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/paths.hpp"

namespace zx::util {
namespace {

// Collection-server hosts of the remote modes. They are deployment settings, kept here as the
// one place to change them.
constexpr std::string_view kProdServerHost = "cs.zembrix.com";
constexpr std::string_view kStagingServerHost = "cs.staging.zembrix.com";
constexpr std::string_view kNLAServerHost = "cs-nla.staging.zembrix.com";
constexpr std::string_view kStagingQAServerHTTPHost = "cs-qa.staging.zembrix.com";
constexpr std::string_view kStagingQAServerWSHost = "ws-qa.staging.zembrix.com";
constexpr std::string_view kLocalTestServerHost = "cs.zembrix-test.local:8080";

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

ModeAddresses Local(int cryptoPort, int webPort, int daemonPort, std::string host = "127.0.0.1") {
  ModeAddresses a;
  a.cryptoDaemonAddress = fmt::format("http://{}:{}", host, cryptoPort);
  a.localWebappAddress = fmt::format("http://{}:{}", host, webPort);
  a.daemonHost = host;
  a.daemonPort = daemonPort;
  return a;
}

ModeAddresses WithServer(ModeAddresses a, std::string http, std::string ws) {
  a.backendServerAddress = std::move(http);
  a.backendWSAddress = std::move(ws);
  return a;
}

// A decimal port as the command line gives it: an optional sign and digits.
zx::Result<int> ParsePort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return zx::fail(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text));
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || negative || value > 65535) {
    return zx::fail(fmt::format("port {} is out of range 0 to 65535", text));
  }
  return value;
}

}  // namespace

zx::Result<int> Mode::GetDriveDaemonPortFromMode() const {
  if (zembrixMode == "prod") return 4420;
  if (zembrixMode == "staging") return 6220;
  if (zembrixMode == "dev") return 2420;
  return zx::fail(fmt::format("unknown Zembrix mode: {}", zembrixMode));
}

std::optional<ModeAddresses> LookupModeAddresses(std::string_view mode) {
  const std::string prodHTTP = fmt::format("https://{}", kProdServerHost);
  const std::string prodWS = fmt::format("wss://{}", kProdServerHost);
  if (mode == "dev" || mode == "test") {
    return WithServer(Local(2002, 2003, 2420), "http://127.0.0.1:2121", "ws://127.0.0.1:2121");
  }
  if (mode == "dev2") return WithServer(Local(2012, 2013, 2400), "http://127.0.0.1:2121", "ws://127.0.0.1:2121");
  if (mode == "nla") {
    return WithServer(Local(2002, 2003, 2420), fmt::format("https://{}", kNLAServerHost),
                      fmt::format("wss://{}", kNLAServerHost));
  }
  if (mode == "ansible_local_test") {
    return WithServer(Local(2002, 2003, 2420), fmt::format("http://{}", kLocalTestServerHost),
                      fmt::format("ws://{}", kLocalTestServerHost));
  }
  if (mode == "prod") return WithServer(Local(4002, 4003, 4420), prodHTTP, prodWS);
  if (mode == "docker_prod") return WithServer(Local(4002, 4003, 4420, "0.0.0.0"), prodHTTP, prodWS);
  if (mode == "bleed") {
    return WithServer(Local(5002, 5003, 5420), fmt::format("https://{}:443", kProdServerHost),
                      fmt::format("wss://{}:443", kProdServerHost));
  }
  if (mode == "staging") {
    return WithServer(Local(6002, 6003, 6220), fmt::format("https://{}", kStagingServerHost),
                      fmt::format("wss://{}", kStagingServerHost));
  }
  if (mode == "staging_qa") {
    return WithServer(Local(6102, 6103, 6320), fmt::format("https://{}", kStagingQAServerHTTPHost),
                      fmt::format("wss://{}", kStagingQAServerWSHost));
  }
  return std::nullopt;
}

ConfigOption WithLocalSync(bool localSync) {
  return [localSync](configOptions& o) { o.localSync = localSync; };
}

ConfigOption WithModuleConfigFile(std::string file) {
  return [file = std::move(file)](configOptions& o) { o.moduleConfigFile = file; };
}

Config::Config(Fields fields, std::unique_ptr<ModuleConfigMapI> moduleConfigMap)
    : f_(std::move(fields)), moduleConfigMapI_(std::move(moduleConfigMap)) {}

std::string Config::DaemonAddress() const {
  std::lock_guard lock(addressMu_);
  return f_.filesyncDaemonAddress;
}

void Config::SetDaemonAddress(std::string address) {
  std::lock_guard lock(addressMu_);
  f_.filesyncDaemonAddress = std::move(address);
}

std::string Config::EditDir() const { return (std::filesystem::path(f_.dataDir) / ".edit").string(); }

std::vector<util::Proxies> Config::Proxies() const {
  std::lock_guard lock(mu_);
  return proxyConf_;
}

void Config::SetProxies(std::vector<util::Proxies> proxies) {
  std::lock_guard lock(mu_);
  proxyConf_ = std::move(proxies);
}

zx::Result<std::unique_ptr<Config>> BuildConfig(util::Mode mode, std::string_view filesyncPortFlag,
                                                std::string_view backendServerFlag, std::string_view wsAddressFlag,
                                                std::string_view daemonDirFlag, std::string_view zxDirNameFlag,
                                                std::string_view dataDirFlag, std::string_view tempDirFlag,
                                                bool logFetch, std::string_view logDir,
                                                const std::vector<ConfigOption>& opts) {
  configOptions options;
  for (const auto& opt : opts) opt(options);

  if (auto envMode = Env("MODE")) {
    mode.zembrixMode = *envMode;
    logging::Entry().Info("Config env mode is " + *envMode);
  }

  std::string uks(kDefaultUserKeySource);
  if (auto envUKS = Env("UKS")) {
    uks = *envUKS;
    logging::Entry().Info("Config env userkey source is " + uks);
  }
  // The variable switches to a test key source; a production run must only ever use the
  // local crypto service.
  if (mode.zembrixMode == "prod" && uks != kDefaultUserKeySource) {
    return zx::fail(fmt::format("user-key source override UKS={} is not allowed in prod mode", uks));
  }

  ModeAddresses addr = LookupModeAddresses(mode.zembrixMode).value_or(ModeAddresses{});
  const bool known = LookupModeAddresses(mode.zembrixMode).has_value();

  if (mode.zembrixMode == "dev" || mode.zembrixMode == "dev2" || mode.zembrixMode == "test") {
    if (auto v = Env("BACKEND_SERVER_ADDRESS")) {
      addr.backendServerAddress = *v;
      logging::Entry().Info("Config env override backendServerAddress: " + *v);
    }
    if (auto v = Env("BACKEND_WS_ADDRESS")) {
      addr.backendWSAddress = *v;
      logging::Entry().Info("Config env override backendWSAddress: " + *v);
    }
    if (auto v = Env("CRYPTO_DAEMON_ADDRESS")) {
      addr.cryptoDaemonAddress = *v;
      logging::Entry().Info("Config env override cryptoDaemonAddress: " + *v);
    }
    if (auto v = Env("LOCAL_WEBAPP_ADDRESS")) {
      addr.localWebappAddress = *v;
      logging::Entry().Info("Config env override localWebappAddress: " + *v);
    }
  }

  if (!filesyncPortFlag.empty()) {
    auto port = ParsePort(filesyncPortFlag);
    if (!port) return zx::fail(port.error());
    addr.daemonPort = *port;
  }

  std::string daemonDir;
  if (!daemonDirFlag.empty()) {
    // A Windows path names a folder of a mapped volume; it keeps its own form, which the users'
    // root folders are made from.
    const bool windowsPath = !platform::fs::IsNativePath(daemonDirFlag);
    auto native = windowsPath ? platform::fs::ToNative(daemonDirFlag) : zx::Result<std::string>(daemonDirFlag);
    std::error_code ec;
    std::filesystem::path resolved;
    if (native) resolved = std::filesystem::canonical(std::filesystem::path(*native), ec);
    if (!native || ec) {
      return zx::fail(fmt::format("Unable to evaluate directory {}: lstat {}: {}", daemonDirFlag, daemonDirFlag,
                                  native ? ec.message() : native.error().message()));
    }
    daemonDir = windowsPath ? platform::fs::Clean(daemonDirFlag) : resolved.string();
  }

  auto modules = std::make_unique<util::ModuleConfigMap>();
  if (auto st = LoadModuleConfig(*modules, mode, options.moduleConfigFile); !st) return zx::fail(st.error());

  Config::Fields f;
  f.cryptoDaemonAddress = addr.cryptoDaemonAddress;
  f.localWebappAddress = addr.localWebappAddress;
  if (known) {
    f.filesyncDaemonAddress = fmt::format("{}:{}", addr.daemonHost, addr.daemonPort);
  } else {
    f.filesyncDaemonAddress = filesyncPortFlag.empty() ? ":0" : fmt::format(":{}", filesyncPortFlag);
  }
  f.backendServerAddress = backendServerFlag.empty() ? addr.backendServerAddress : std::string(backendServerFlag);
  f.backendWSAddress = wsAddressFlag.empty() ? addr.backendWSAddress : std::string(wsAddressFlag);
  f.daemonDir = daemonDir;
  f.daemonDirName = zxDirNameFlag.empty() ? std::string(kDefaultZXName) : std::string(zxDirNameFlag);
  f.dataDir = dataDirFlag;
  f.tempDir = tempDirFlag;
  f.logDir = logDir;
  f.localSync = options.localSync;
  f.logFetch = logFetch;
  f.uks = uks;
  f.mode = mode;
  return std::make_unique<Config>(std::move(f), std::move(modules));
}

std::unique_ptr<Config> NewConfig(util::Mode mode, std::string_view filesyncPortFlag,
                                  std::string_view backendServerFlag, std::string_view wsAddressFlag,
                                  std::string_view daemonDirFlag, std::string_view zxDirNameFlag,
                                  std::string_view dataDirFlag, std::string_view tempDirFlag, bool logFetch,
                                  std::string_view logDir, const std::vector<ConfigOption>& opts) {
  auto cfg = BuildConfig(std::move(mode), filesyncPortFlag, backendServerFlag, wsAddressFlag, daemonDirFlag,
                         zxDirNameFlag, dataDirFlag, tempDirFlag, logFetch, logDir, opts);
  if (!cfg) {
    std::fprintf(stderr, "Error: %s\n", cfg.error().message().c_str());
    std::exit(kExitFailure);
  }
  return std::move(*cfg);
}

}  // namespace zx::util
