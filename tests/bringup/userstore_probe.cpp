// A thin harness around the user store, for trying the per-user bring-up against the stand-ins
// from a shell: it prints what the store does and answers commands read from standard input.
//
//   userstore_probe --mode dev --crypto http://127.0.0.1:P --server http://127.0.0.1:Q
//                   --wsaddress ws://127.0.0.1:R --work /tmp/probe
//
// run from a folder that holds the module configuration, as the daemon is.
//
// Lines written: "user <id> loaded", "user <id> syncer manager version <n> running",
// "notification <JSON>" per pipe item, and "answer <text>" per command ("users",
// "remove <id>", "loading <id>", "mkcoll <id> <1|2> <name>", "colls <id>",
// "attach <id> <name> <base64>", "nodes <id> [<collection uuid>]", "dashboard <id> [<path>]",
// "export <id> <export uuid> <drop folder> <users,...> <flags,...>" with the flags files, mail,
// logs, acl and allversions ("-" for none), "progress <id> <export uuid>", "wipe <id>", which
// answers and then ends the probe). SIGTERM or SIGINT stops the store.

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include "common/base64.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cached/user_store.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"
#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/webfetch/collections.hpp"
#include "drive/filesync_daemon/webfetch/downloads.hpp"
#include "drive/filesync_daemon/webfetch/local_node_info.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "platform/fs/paths.hpp"

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

std::string b64url(const zx::collection::ID& id) { return zx::base64::encode(id.view(), zx::base64::Variant::url); }

nlohmann::ordered_json usersJSON(const std::unordered_map<std::string, zx::cached::SkyfoldUser>& users) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::map<std::string, const zx::cached::SkyfoldUser*> sorted;
  for (const auto& [id, u] : users) sorted[id] = &u;
  for (const auto& [id, u] : sorted) {
    out[id] = {{"userID", u->GetUserID()},
               {"deviceID", u->GetDeviceID()},
               {"collID", b64url(u->GetCollID())},
               {"rootDirID", b64url(u->GetRootDirID())},
               {"rootDirVersion", u->GetRootDirVersion().UUID()},
               {"isCloudLocked", u->IsCloudLocked()}};
  }
  return out;
}

// The probe runs no syncers that follow collections: every listed collection is unsubscribed.
struct NoSubscriptions final : zx::webfetch::SubscriptionChecker {
  bool IsSubscribedTo(const zx::collection::ID&) const override { return false; }
};

// The answers of the commands that work on the server as a loaded user.
std::string onServer(zx::cached::UserStore& store, zx::userkeys::UserKeySource& uks, const std::string& cmd,
                     const std::string& uid, std::istringstream& rest) {
  auto user = store.GetUser(uid);
  if (!user) return user.error().message();
  auto deviceKey = uks.GetUserDeviceKey((*user)->UID());
  if (!deviceKey) return deviceKey.error().message();
  const auto& u = **user;
  if (cmd == "mkcoll") {
    std::uint64_t protocol = 0;
    std::string name;
    rest >> protocol;
    std::getline(rest >> std::ws, name);
    auto made = zx::webfetch::CreateCollection(*u.CSConfig(), u.UID(), u.UserKey(), *deviceKey, protocol, name);
    return made ? nlohmann::json(*made).dump() : made.error().message();
  }
  if (cmd == "colls") {
    auto listed = zx::webfetch::FetchUserCollections(*u.CSConfig(), u.UID(), u.UserKey(), *deviceKey,
                                                     NoSubscriptions{});
    return listed ? nlohmann::json(*listed).dump() : listed.error().message();
  }
  std::string name, content;
  rest >> name >> content;
  auto saved = zx::webfetch::DownloadAttachment(content, **user, name, "probe-attach");
  return saved ? "OK" : saved.error().message();
}

// The local node records of a loaded user: a collection's (the default one without a UUID) or
// a folder's diagnostic records (the user root without a path).
std::string onLocalNodes(zx::cached::UserStore& store, const std::string& cmd, const std::string& uid,
                         std::istringstream& rest) {
  auto user = store.GetUser(uid);
  if (!user) return user.error().message();
  std::string arg;
  rest >> std::ws;
  std::getline(rest, arg);
  if (cmd == "nodes") {
    zx::collection::ID collID = (*user)->DefaultCollectionID();
    if (!arg.empty()) {
      auto parsed = zx::collection::UUIDToID(arg);
      if (!parsed) return parsed.error().message();
      collID = *parsed;
    }
    auto info = zx::webfetch::GetLocalNodesInfo(**user, collID);
    return info ? nlohmann::json(*info).dump() : info.error().message();
  }
  auto records = zx::webfetch::GetDashboardNodes(**user, arg.empty() ? (*user)->RootDirPath() : arg);
  if (!records) return records.error().message();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : *records) out.push_back(nlohmann::json::parse(r.MarshalJSON()));
  return out.dump();
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty() && item != "-") out.push_back(item);
  }
  return out;
}

// The loaded user's export jobs: a new data-drop export, or the progress of one.
std::string onExports(zx::cached::UserStore& store, const std::shared_ptr<const zx::util::Config>& config,
                      const std::string& cmd, const std::string& uid, std::istringstream& rest) {
  auto user = store.GetUser(uid);
  if (!user) return user.error().message();
  auto manager = (*user)->JobsManager();
  if (!manager) return manager.error().message();
  std::string exportUUID;
  rest >> exportUUID;
  auto exportID = zx::collection::UUIDToID(exportUUID);
  if (!exportID) return exportID.error().message();
  if (cmd == "progress") {
    auto p = (*manager)->JobProgress(*exportID);
    return p ? nlohmann::json(*p).dump() : p.error().message();
  }
  std::string dropDir, users, flags;
  rest >> dropDir >> users >> flags;
  zx::ediscovery::DataDropJobConfig job;
  job.ID = *exportID;
  job.DropDir = dropDir;
  job.Users = commaList(users);
  for (const auto& flag : commaList(flags)) {
    if (flag == "files") job.IncludeFiles = true;
    else if (flag == "mail") job.IncludeEmails = true;
    else if (flag == "logs") job.IncludeLogs = true;
    else if (flag == "acl") job.IncludeACLReport = true;
    else if (flag == "allversions") job.IncludeAllVersions = true;
    else return "unknown flag: " + flag;
  }
  auto added = (*manager)->AddJob(config, job);
  return added ? "OK" : added.error().message();
}

// The loaded user's steps of the device wipe: out of the store, the store stopped, the user's
// log closed, then the syncers stopped and the user's data removed.
std::string wipe(zx::cached::UserStore& store, const zx::util::Config& config, const std::string& uid) {
  if (auto plain = zx::osutil::CheckUserIDPathElement(uid); !plain) return plain.error().message();
  auto user = store.GetUser(uid);
  if (!user) return user.error().message();
  auto manager = (*user)->SyncManager();
  if (!manager) return manager.error().message();
  const std::string root = (*user)->RootDirPath();
  const std::string appData = zx::platform::fs::Join(config.DataDir(), uid);
  store.Remove(uid);
  store.Stop();
  if (auto st = (*user)->StopMainLogger(); !st) return st.error().message();
  auto wiped = (*manager)->StopSyncerAndWipeData(config.Mode().ZembrixMode(), config.LogDir(), root, appData,
                                                 "probe-wipe");
  return wiped ? "OK" : wiped.error().message();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zx;
  CLI::App app{"user store probe"};
  std::string mode = "dev", crypto, server, wsAddress, work;
  bool localSync = false;
  int poolSize = 4;
  app.add_option("--mode", mode, "run mode");
  app.add_option("--crypto", crypto, "address of the local crypto service")->required();
  app.add_option("--server", server, "HTTP address of the collection server")->required();
  app.add_option("--wsaddress", wsAddress, "WebSocket address of the collection server")->required();
  app.add_option("--work", work, "working folder; drive, data, temp, logs and home folders go below it")->required();
  app.add_flag("--localsync", localSync, "run the syncer manager with local sync");
  app.add_option("--ws-pool-size", poolSize, "server clients per user")->check(CLI::Range(1, 10));
  CLI11_PARSE(app, argc, argv);

  namespace fs = std::filesystem;
  for (auto sub : {"drive", "data", "temp", "logs", "home"}) fs::create_directories(fs::path(work) / sub);
  ::setenv("HOME", (fs::path(work) / "home").c_str(), 1);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  util::Config::Fields f;
  f.cryptoDaemonAddress = crypto;
  f.backendServerAddress = server;
  f.backendWSAddress = wsAddress;
  // The drive client keeps Windows paths: its drive folder lives on a volume mapped to the
  // working folder.
  platform::fs::MapVolume("Z:", work);
  f.daemonDir = "Z:\\drive";
  f.daemonDirName = std::string(util::kDefaultZXName);
  f.dataDir = (fs::path(work) / "data").string();
  f.tempDir = (fs::path(work) / "temp").string();
  f.logDir = (fs::path(work) / "logs").string();
  f.localSync = localSync;
  f.uks = std::string(util::kDefaultUserKeySource);
  f.mode = util::Mode{mode};
  // The module configuration is read as the daemon reads it, from "module_config.yaml" found
  // from the working folder.
  auto modules = std::make_unique<util::ModuleConfigMap>();
  if (auto loaded = util::LoadModuleConfig(*modules, f.mode); !loaded) {
    std::cerr << "userstore_probe: " << loaded.error().message() << "\n";
    return 1;
  }
  auto config = std::make_shared<util::Config>(std::move(f), std::move(modules));

  logging::InitDaemonLog(mode, config->LogDir(), false, false);
  auto pipe = std::make_shared<asyncjob::NotificationPipe>();
  auto uks = userkeys::NewUserKeysCryptoSource(crypto);
  auto made = cached::NewUserStore(config, uks, nullptr, pipe, poolSize);
  if (!made) {
    std::cerr << "userstore_probe: " << made.error().message() << "\n";
    return 1;
  }
  auto store = *made;
  std::atomic<bool> stopping{false};

  // Loaded users and their managers, as they come and go.
  std::thread watch([&] {
    std::map<std::string, std::pair<const void*, const void*>> seen;  // user, manager
    while (!stopping) {
      std::set<std::string> now;
      for (const auto& id : store->LoadedUserIDs()) {
        auto u = store->GetUser(id);
        if (!u) continue;
        now.insert(id);
        auto& [userSeen, managerSeen] = seen[id];
        if (userSeen != u->get()) {
          userSeen = u->get();
          managerSeen = nullptr;
          say(fmt::format("user {} loaded", (*u)->UID()));
        }
        if (auto m = (*u)->SyncManager(); m && m->get() != managerSeen) {
          managerSeen = m->get();
          say(fmt::format("user {} syncer manager version {} running", (*u)->UID(), (*m)->Version()));
        }
      }
      std::erase_if(seen, [&](const auto& kv) { return !now.contains(kv.first); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::thread notifications([&] {
    while (!stopping) {
      auto woken = pipe->Notify.receive_for(std::chrono::milliseconds(200));
      if (!woken) continue;
      auto items = pipe->Queue.Poll(1, std::chrono::milliseconds(200));
      if (!items) continue;
      for (const auto& item : *items) {
        std::string text;
        google::protobuf::util::JsonPrintOptions o;
        (void)google::protobuf::util::MessageToJsonString(*item, &text, o);
        say("notification " + text);
      }
    }
  });

  std::thread commands([&] {
    std::string line;
    while (!stopping && std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd, arg;
      in >> cmd >> arg;
      if (cmd == "users") {
        say("answer " + usersJSON(store->GetSkyfoldUsers()).dump());
      } else if (cmd == "remove" && !arg.empty()) {
        store->Remove(arg);
        say("answer removed " + arg);
      } else if (cmd == "loading" && !arg.empty()) {
        say(std::string("answer ") + (store->IsUserStillLoading(arg) ? "true" : "false"));
      } else if ((cmd == "mkcoll" || cmd == "colls" || cmd == "attach") && !arg.empty()) {
        say("answer " + onServer(*store, *uks, cmd, arg, in));
      } else if ((cmd == "nodes" || cmd == "dashboard") && !arg.empty()) {
        say("answer " + onLocalNodes(*store, cmd, arg, in));
      } else if ((cmd == "export" || cmd == "progress") && !arg.empty()) {
        say("answer " + onExports(*store, config, cmd, arg, in));
      } else if (cmd == "wipe" && !arg.empty()) {
        say("answer " + wipe(*store, *config, arg));
        std::_Exit(0);
      } else if (!cmd.empty()) {
        say("answer unknown command: " + cmd);
      }
    }
  });
  commands.detach();  // standard input may never end

  int sig = 0;
  sigwait(&signals, &sig);
  stopping = true;
  store->Stop();
  watch.join();
  notifications.join();
  store.reset();
  return 0;
}
