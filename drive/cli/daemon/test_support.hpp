/*
 * Gives daemon tests what they need to run without real users or servers. daemonConfig makes the
 * settings, and FakeUserStore hands out FakeUser objects whose answers the test has set beforehand
 * and whose calls it can read back. Mutexes guard the fakes, so a test can change them while a
 * daemon uses them from its own threads. CrashReports is shared by the whole process, so a test
 * takes a mark first and then looks only at what arrived after it.
 */
#pragma once

// For the daemon's tests: a configuration for a free loopback port, a user store of fake users,
// and the crash reports that the process sent.

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/test_dir.hpp"
#include "common/utf8.hpp"
#include "drive/cli/daemon/env.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/sentryagent/sentryagent.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"

namespace zx::daemon::testing {

inline constexpr std::string_view kWebApp = "http://127.0.0.1:2003";

// Port 0 lets the system pick a free port, and the folders are derived from dir: "/tmp/a" gives
// "/tmp/a/drive", "/tmp/a/data" and "/tmp/a/logs". The module map stays empty.
inline std::unique_ptr<util::Config> daemonConfig(const std::string& mode, const std::string& dir,
                                                  std::string daemonAddress = "127.0.0.1:0") {
  util::Config::Fields f;
  f.cryptoDaemonAddress = "http://127.0.0.1:1";
  f.localWebappAddress = std::string(kWebApp);
  f.filesyncDaemonAddress = std::move(daemonAddress);
  f.backendServerAddress = "http://127.0.0.1:1";
  f.backendWSAddress = "ws://127.0.0.1:1";
  f.daemonDir = dir + "/drive";
  f.dataDir = dir + "/data";
  f.logDir = dir + "/logs";
  f.uks = "cryptoServer";
  f.mode = util::Mode{mode};
  return std::make_unique<util::Config>(std::move(f), std::make_unique<util::ModuleConfigMap>());
}

class FakeUser final : public FilesyncUserI {
 public:
  // The count may also be an error, which makes each count request fail with it.
  explicit FakeUser(std::string id, Result<std::int64_t> unsynced = 0) : id_(std::move(id)), unsynced_(unsynced) {}
  std::string UserID() const override { return id_; }
  Result<std::int64_t> UnsyncedLocalChangeCount(std::string_view trace, const collection::ID& collID) override {
    std::lock_guard lock(mu);
    // Recorded before the answer is given, so a call that returns an error leaves an entry too.
    asked.emplace_back(std::string(trace), collID);
    return unsynced_;
  }
  std::shared_ptr<csclient::CSClientI> WS() override {
    std::lock_guard lock(mu);
    return ws;
  }
  Result<std::shared_ptr<const collection::CollectionI>> Collection(const collection::ID& collID) override {
    std::lock_guard lock(mu);
    for (const auto& c : collections)
      if (c.first == collID) return c.second;
    return fail("collection not in the cache");
  }
  // What WS and Collection give.
  std::shared_ptr<csclient::CSClientI> ws;
  // A plain list searched from the front: if an id is added twice, the first entry wins. Hold mu
  // when changing it while a daemon is running.
  std::vector<std::pair<collection::ID, std::shared_ptr<const collection::CollectionI>>> collections;
  std::mutex mu;
  std::vector<std::pair<std::string, collection::ID>> asked;

 private:
  std::string id_;
  Result<std::int64_t> unsynced_;
};

class FakeUserStore final : public UserStoreI {
 public:
  void Add(std::shared_ptr<FakeUser> user) {
    std::lock_guard lock(mu_);
    users_[utf8::ToLower(user->UserID())] = std::move(user);
  }
  Result<std::shared_ptr<FilesyncUserI>> GetUser(std::string_view userID) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(utf8::ToLower(userID));
    if (it == users_.end()) return fail(Error(cached::ErrUserNotInitialized).wrap(fmt::format("'{}'", userID)));
    return it->second;
  }
  // Fake users have no services of their own.
  Result<std::shared_ptr<cached::FilesyncUser>> GetFilesyncUser(std::string_view userID) override {
    // Fails even for a user that was added, so a route that needs the full user can only be tested
    // for its error path with this store.
    return fail(Error(cached::ErrUserNotInitialized).wrap(fmt::format("'{}'", userID)));
  }
  bool IsUserStillLoading(std::string_view) override { return false; }
  std::unordered_map<std::string, cached::SkyfoldUser> GetSkyfoldUsers() override { return {}; }
  void Remove(std::string_view userID) override {
    std::lock_guard lock(mu_);
    users_.erase(utf8::ToLower(userID));
  }
  void Stop() override {}

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeUser>> users_;
};

// The process's crash reports, sent to a file from the first use to the end of the process.
class CrashReports {
 public:
  // The static is built on first use, once even with several threads. If the constructor throws,
  // the next call tries again.
  static CrashReports& Instance() {
    static CrashReports reports;
    return reports;
  }
  // How many have arrived so far.
  std::size_t Mark() const { return Received().size(); }
  // Those that arrived after the mark, whose message starts with the prefix.
  std::vector<nlohmann::json> Since(std::size_t mark, std::string_view prefix = "") const {
    // The mark is an index into all reports: with a mark of 2 and 5 reports now, those at 2, 3 and
    // 4 are considered. A report without a message counts as having an empty one, which only an
    // empty prefix matches.
    auto all = Received();
    std::vector<nlohmann::json> out;
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].value("message", "").starts_with(prefix)) out.push_back(all[i]);
    }
    return out;
  }

 private:
  CrashReports() : dir_("crash-reports"), path_(dir_ / "reports.json") {
    sentryagent::Settings s;
    s.endpoint = path_;
    auto client = sentryagent::InitReporting("abc", "prod", true, s, logging::StandardLogger());
    if (!client) throw std::runtime_error(client.error().message());
  }
  std::vector<nlohmann::json> Received() const {
    std::vector<nlohmann::json> out;
    // A file that does not exist yet yields no lines, so the result is empty and not an error.
    // Each line that has text is parsed as one report.
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Must stay declared before path_, which is built from it, because members are initialised in
  // the order of declaration.
  zx::testing::TestDir dir_;
  std::string path_;
};

}  // namespace zx::daemon::testing
