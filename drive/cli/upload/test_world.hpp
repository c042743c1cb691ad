/*
 * Gives each test a running pair of servers and the means to look behind the uploader's back.
 * SetUp makes one set of users, feeds it to both the crypto service and the collection server, and
 * only then builds the configuration from the addresses they listen on. Clients made by connect
 * are recorded so that TearDown can stop them before the servers they talk to. Tests write local
 * files with put, let the uploader run, and read the result back through serverTree or
 * serverEntry, which share listServer and compare in plaintext.
 */
#pragma once

// For the bulk uploader's tests: the crypto-service and collection-server stand-ins sharing one
// world of users, a loopback double of the daemon's "/ping" and "/local/sync/stop", the drive
// client's configuration pointing at them, clients of a user as a session makes them, and a
// read-back of a collection's files.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "common/test_dir.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/key_directory.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/stand_in.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::cli::upload::testing {

using collection::ID;

inline constexpr const char* kUser = "uploader@zembrix.test";

// The daemon's two routes the uploader uses; "/local/sync/stop" answers `syncStopStatus`.
class DaemonDouble {
 public:
  // The routes are registered before Start, so no request can arrive ahead of its handler. A
  // failed start is reported with EXPECT because a fatal assertion cannot be used in a
  // constructor.
  DaemonDouble() {
    server_.Handle("GET", "/ping",
                   [this](const net::HttpRequest&) { return net::HttpResponse::Text(pingStatus.load(), "pong"); });
    server_.Handle("PUT", "/local/sync/stop", [this](const net::HttpRequest& req) {
      // Handlers run on the server's side while the test reads from its own thread, hence the lock
      // here and in syncStops.
      std::lock_guard lock(mu_);
      auto form = net::ParseBodyForm(req);
      // A body that does not parse as a form is not recorded, but is still answered with the
      // configured status.
      if (form) syncStops_.push_back(form->values);
      return net::HttpResponse::Text(syncStopStatus.load(), "OK");
    });
    EXPECT_TRUE(server_.Start());
  }
  // The server is stopped here explicitly because its handlers use mu_ and syncStops_. Both are
  // declared after server_ and so are destroyed before it.
  ~DaemonDouble() { server_.Stop(); }
  std::string address() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  std::vector<net::FormValues> syncStops() const {
    // A copy is returned, so the caller can inspect it while further requests come in.
    std::lock_guard lock(mu_);
    return syncStops_;
  }
  std::atomic<int> syncStopStatus{200};
  std::atomic<int> pingStatus{200};

 private:
  net::HttpServer server_;
  mutable std::mutex mu_;
  std::vector<net::FormValues> syncStops_;
};

// The test framework makes a new fixture object for each test, so no users, files or server
// records carry over from one test to the next.
class UploadWorld : public ::testing::Test {
 protected:
  // A fatal assertion in here skips the test body, but TearDown still runs. That is why TearDown
  // checks the servers for null.
  void SetUp() override {
    auto world = cryptoservice::MakeWorld(worldUsers);
    ASSERT_TRUE(world);
    auto json = cryptoservice::SerializeWorld(*world);
    ASSERT_TRUE(json);
    // The directory comes from the same serialized world the crypto service is built from, so both
    // sides know the same users and keys.
    auto keys = collserver::KeyDirectory::FromWorldJSON(*json);
    ASSERT_TRUE(keys);
    crypto = std::make_unique<cryptoservice::CryptoService>(*world);
    ASSERT_TRUE(crypto->Start());
    collserver::StandInOptions standInOptions;
    // The flag is read once, here; a fixture that wants the test routes must set it before SetUp
    // runs.
    standInOptions.backend.testRoutes = standInTestRoutes;
    auto started =
        collserver::StandIn::Start(std::make_shared<collserver::KeyDirectory>(std::move(*keys)), standInOptions);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    // makeConfig dereferences both crypto and server, so it has to follow their start.
    config = makeConfig("dev");
    csConfig = std::make_unique<csclient::CSConfig>(*config);
    uks = std::make_shared<userkeys::CryptoKeySource>(crypto->base_url());
  }
  void TearDown() override {
    {
      std::lock_guard lock(clientsMu_);
      // Clients are stopped while both servers are still up, so none is left talking to an address
      // that has gone.
      for (auto& c : clients_) c->Stop();
    }
    if (server) server->Stop();
    if (crypto) crypto->Stop();
  }

  // Builds a further configuration against the same running servers. Tests use it to run one
  // uploader in another mode, such as "prod", beside the fixture's "dev". The module settings are
  // the production ones whatever the mode.
  std::unique_ptr<util::Config> makeConfig(const std::string& mode) {
    util::Config::Fields f;
    f.cryptoDaemonAddress = crypto->base_url();
    f.localWebappAddress = "http://127.0.0.1:2003";
    f.filesyncDaemonAddress = daemon.address();
    f.backendServerAddress = fmt::format("http://127.0.0.1:{}", server->Backend().Port());
    f.backendWSAddress = server->Server().URL();
    // The daemon, data and log folders lie under the test's own directory, so a run leaves the
    // machine's real drive folders alone.
    f.daemonDir = dir / "drive";
    f.dataDir = dir / "data";
    f.logDir = dir / "logs";
    f.uks = "cryptoServer";
    f.mode = util::Mode{mode};
    auto modules = std::make_unique<util::ModuleConfigMap>();
    util::FillModuleConfigMap(*modules, util::ProdModulesConfig());
    return std::make_unique<util::Config>(std::move(f), std::move(modules));
  }

  // A client of the user made the way a session makes its clients; an uploader's workers call
  // this at once.
  Result<std::shared_ptr<csclient::Client>> connect(const std::string& user = kUser) {
    std::string deviceID;
    // The device key is looked up by device ID, so the user's device has to be found first among
    // the available users.
    for (const auto& u : uks->GetAvailableUsers())
      if (u.UserID == user) deviceID = u.Device.DeviceID;
    auto c = csclient::NewWS(*csConfig, user, uks->GetUserKey(user, user), uks->RemoteDeviceKey(user, deviceID));
    if (c) {
      // Just the bookkeeping is locked. The connection is made outside the lock, so workers that
      // dial at the same moment do not wait for each other.
      std::lock_guard lock(clientsMu_);
      clients_.push_back(*c);
    }
    return c;
  }
  std::shared_ptr<csclient::Client> ws() {
    // The test's own client is made on first use and kept. There is no lock here, so call it from
    // one thread at a time. After a failed connect ws_ stays null, and the next call tries again.
    if (!ws_) {
      auto c = connect();
      EXPECT_TRUE(c) << c.error().message();
      ws_ = c ? *c : nullptr;
    }
    return ws_;
  }

  // A local file with this content, its folders made.
  std::string put(const std::string& rel, const std::string& content) {
    // An existing file is overwritten, which is how tests make a changed version of a file at the
    // same path.
    const std::string path = dir / rel;
    auto made = platform::fs::MkdirAll(platform::fs::Dir(path));
    EXPECT_TRUE(made) << made.error().message();
    auto written = platform::fs::WriteFile(path, content);
    EXPECT_TRUE(written) << written.error().message();
    return path;
  }

  // Every file below the collection's root as its relative path and its plaintext; folders end
  // with "/" and map to "". Read as the user of `as`, the test's user by default, from the ACL
  // node `top` of a protocol-2 collection when one is named.
  std::map<std::string, std::string> serverTree(const collection::CollectionI& coll, csclient::Client* as = nullptr,
                                                std::optional<ID> top = std::nullopt) {
    std::map<std::string, std::string> out;
    // A raw pointer into the collection's keys, so the collection has to outlive the walk. For
    // protocol 2 it is replaced by the keys of the effective root directory, or of the named ACL
    // node.
    const collection::ReaderKeysI* readerKeys = coll.GetKeys().get();
    if (const auto* v2 = collection::ToV2(coll)) {
      readerKeys = top ? v2->ACLTree.at(*top).Keys.get() : v2->EffectiveRootDir.Keys.get();
    }
    walkServer(as ? *as : *ws(), coll, *readerKeys, top.value_or(coll.RootNodeID()), "", out);
    return out;
  }

  // The server's record of the file at this path (relative to the collection's root).
  std::optional<collection::Entry> serverEntry(const collection::CollectionI& coll, const std::string& rel) {
    const collection::ReaderKeysI* readerKeys = coll.GetKeys().get();
    if (const auto* v2 = collection::ToV2(coll)) readerKeys = v2->EffectiveRootDir.Keys.get();
    ID dirID = coll.RootNodeID();
    std::string rest = rel;
    // Descends one path segment per round. For "src/a/one.txt" the names looked up are "src", then
    // "a", then "one.txt"; the last has no slash left, so its entry is the answer. A segment that
    // is not listed gives nullopt.
    while (true) {
      auto slash = rest.find('/');
      auto entries = listServer(*ws(), coll, *readerKeys, dirID);
      const std::string name = rest.substr(0, slash);
      const collection::Entry* hit = nullptr;
      for (const auto& e : entries)
        if (e.Name == name) hit = &e;
      if (!hit) return std::nullopt;
      if (slash == std::string::npos) return *hit;
      // The ID is copied out before the round ends, since `hit` points into `entries`, which is
      // destroyed with it.
      dirID = hit->ID;
      rest = rest.substr(slash + 1);
    }
  }

  // Null after a failure, which has then already been reported; tests that go on to use the
  // collection check it first.
  std::shared_ptr<collection::CollectionV1> defaultCollection() {
    auto c = ws()->FetchDefaultCollection();
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // The machine's users; a fixture that needs more sets them before SetUp.
  std::vector<std::string> worldUsers{kUser};
  zx::testing::TestDir dir{"cli-upload"};
  DaemonDouble daemon;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  std::unique_ptr<collserver::StandIn> server;
  // The stand-in's backend serves its test routes (global sync, pushes, ...).
  bool standInTestRoutes = false;
  std::unique_ptr<util::Config> config;
  std::unique_ptr<csclient::CSConfig> csConfig;
  std::shared_ptr<userkeys::CryptoKeySource> uks;

 private:
  // Guards clients_, which the uploader's workers append to through connect.
  std::mutex clientsMu_;
  std::vector<std::shared_ptr<csclient::Client>> clients_;
  std::vector<collection::Entry> listServer(csclient::Client& c, const collection::CollectionI& coll,
                                            const collection::ReaderKeysI& readerKeys, const ID& dirID) {
    // The protocol version decides both the call and the kind of key: protocol 1 is read with the
    // reader key, anything else with the access key.
    Result<::collection::FSMessage_Dir> dir = coll.ProtocolVersion() == 1
                                                  ? c.FetchDir(coll.GetID(), dirID, coll.GetKeys()->ReaderKey(-1), false, false)
                                                  : c.FetchDirV2(coll.GetID(), dirID, coll.GetKeys()->AccessKey(-1),
                                                                 false, false, true, false);
    EXPECT_TRUE(dir) << dir.error().message();
    // A listing that fails marks the test as failed and yields no entries, so the walk above it
    // can carry on with the other folders.
    if (!dir) return {};
    auto entries = collection::ParseEntries(*dir, coll, readerKeys, false, c.GetUserID());
    EXPECT_TRUE(entries) << entries.error().message();
    return entries ? *entries : std::vector<collection::Entry>{};
  }

  // Depth-first, with the path so far carried in `prefix`: "" gives "src/", which gives "src/a/",
  // and so on. Entries that are neither "DIR" nor "FILE" are left out.
  void walkServer(csclient::Client& c, const collection::CollectionI& coll, const collection::ReaderKeysI& readerKeys,
                  const ID& dirID, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const auto& e : listServer(c, coll, readerKeys, dirID)) {
      if (e.Type == "DIR") {
        out[prefix + e.Name + "/"] = "";
        walkServer(c, coll, readerKeys, e.ID, prefix + e.Name + "/", out);
      } else if (e.Type == "FILE") {
        out[prefix + e.Name] = download(c, coll, readerKeys, e.ID);
      }
    }
  }

  std::string download(csclient::Client& c, const collection::CollectionI& coll,
                       const collection::ReaderKeysI& readerKeys, const ID& fileID) {
    auto file = coll.ProtocolVersion() == 1 ? c.FetchFileV1(coll.GetID(), fileID, *coll.GetKeys(), false)
                                            : c.FetchFileV2(coll.GetID(), fileID, coll.GetKeys()->AccessKey(-1), false);
    EXPECT_TRUE(file) << file.error().message();
    // A visible marker instead of "", so that an unreadable file cannot pass for one that is
    // really empty.
    if (!file) return "<unreadable>";
    std::vector<::collection::FSMessage_Block> blocks(file->data().begin(), file->data().end());
    auto reader = c.DownloadBlocks(Context(), coll.GetID().view(), fileID.view(), blocks,
                                       readerKeys.GetReaderKeys(), "test", nullptr, 0);
    std::string out, buf(1 << 16, '\0');
    // Reads pieces of up to 64 KiB until a read returns 0. A failing read marks the test as failed
    // and returns what had arrived by then.
    while (true) {
      auto n = reader->Read(buf.data(), buf.size());
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  // Made through connect, so clients_ holds it too and TearDown stops it with the rest.
  std::shared_ptr<csclient::Client> ws_;
};

}  // namespace zx::cli::upload::testing
