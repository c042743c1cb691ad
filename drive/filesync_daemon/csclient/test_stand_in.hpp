#pragma once

// Test fixture pieces for requests sent by a real `Client` over loopback: a client
// configuration, and a stand-in collection server with its collection store and a crypto
// service, whose users get real user keys (NewKey) registered with both.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/crypto_service/held_key.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::csclient::testing {

// A key's public encryption half, which tells keys apart in assertions.
inline std::string publicOf(const collection::PrivateKey& k) { return k.Public()->FSRequestKey().public_key(); }

// One user of the stand-in: a real user key (encrypts, seals, signs) and a device key.
struct StandInUser {
  std::string id;
  std::string deviceID;
  std::shared_ptr<const collection::PrivateKey> key;
  std::shared_ptr<TestKey> device;
};

// The collection server with its store, and a crypto service, for one test.
class StandInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = collserver::CollectionServer::Start(collserver::KeyDirectory{});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    store = std::make_unique<collserver::CollectionStore>(*server);
    crypto = std::make_unique<cryptoservice::CryptoService>(cryptoservice::World{});
    ASSERT_TRUE(crypto->Start());
    config.ws = server->URL();
    config.crypto = crypto->base_url();
  }
  void TearDown() override {
    for (auto& c : clients) c->Stop();
    clients.clear();
    server->Stop();
    crypto->Stop();
  }

  // The user's keys, made and registered on first use.
  const StandInUser& user(const std::string& id) {
    auto it = users.find(id);
    if (it != users.end()) return it->second;
    StandInUser u;
    u.id = id;
    u.deviceID = fmt::format("6f1c2a3b-0000-4000-8000-{:012d}", users.size() + 1);
    u.key = std::make_shared<collection::PrivateKey>(*collection::NewKey(1));
    u.device = std::make_shared<TestKey>(static_cast<char>('d' + users.size()), 1);
    auto pub = u.key->Public()->FSRequestKey();
    server->Keys().AddUserKey(id, 1, {pub.verify_key_protocol(), pub.verify_key()});
    server->Keys().AddDeviceKey(id, u.deviceID, 1, {1, u.device->VerifyBytes()});
    crypto->UpdateWorld([&](cryptoservice::World& w) {
      cryptoservice::User cu;
      cu.userID = id;
      w.users.push_back(std::move(cu));
    });
    return users.emplace(id, std::move(u)).first->second;
  }

  // Someone to share with: a user (an e-mail id, with their key) or a group (any other id).
  collection::SharedCollectionRecipient recipient(const std::string& id, std::vector<::collection::FSRole> roles) {
    collection::SharedCollectionRecipient r;
    r.ID = id;
    r.Roles = std::move(roles);
    if (id.find('@') != std::string::npos) r.UserKey = user(id).key;
    return r;
  }

  // A group of the crypto service whose key the store seals for a member; its id as UUID text.
  std::pair<std::string, std::shared_ptr<const cryptoservice::HeldUserKey>> group(const std::string& member) {
    auto key = *cryptoservice::HeldUserKey::Generate(1);
    std::string gid = cryptoservice::NewUUID();
    crypto->UpdateWorld([&](cryptoservice::World& w) {
      cryptoservice::Group g;
      g.groupID = gid;
      g.keys.push_back({key, false});
      w.groups.push_back(std::move(g));
    });
    auto rec = key->publicRecord();
    server->Keys().AddGroupKey(collection::UUIDToID(gid)->str(), 1, {rec.verifyKeyProtocol, rec.verifyKey});
    auto sealed = user(member).key->Public()->Wrap(*key->encode());
    store->AddGroupMember(collection::UUIDToID(gid)->str(), 1, member, sealed->wrapped, sealed->keyVersion);
    return {gid, key};
  }

  // A real client of the user over loopback.
  std::shared_ptr<Client> connect(const std::string& id, const std::vector<WSOption>& options = {}) {
    const auto& u = user(id);
    auto c = NewWS(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID), options);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return nullptr;
    clients.push_back(*c);
    return *c;
  }

  // Sends the bare INIT of a new collection, so tests can make collections of either protocol
  // (with the server's default root node) before putting their own records in place. A
  // protocol-2 root node gets the public halves of rootNodeKeys when given.
  collection::InitCollectionI& init(Client& c, std::uint64_t protocol, const std::string& name = "Projects",
                                    const collection::ACLPermission* rootNodeKeys = nullptr) {
    auto made = collection::NewInitCollection(*c.GetUserKey(), name, protocol, c.GetUserID());
    EXPECT_TRUE(made.has_value());
    ::collection::FSRequest req;
    req.set_method(::collection::INIT);
    req.set_api_version(c.GetAPIVersion());
    req.set_collection_id((*made)->GetID().str());
    *req.mutable_init() = (*made)->GetInitRequest();
    req.mutable_init()->set_protocol_version(protocol);
    if (rootNodeKeys) {
      auto perms = rootNodeKeys->ToNodePermissions(c.GetUserID());
      EXPECT_TRUE(perms.has_value());
      if (perms)
        for (const auto& p : *perms) *req.mutable_init()->add_root_dir_permissions() = p;
    }
    auto ok = c.CallAndCheckStatus(req, {});
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    inits.push_back(std::move(*made));
    return *inits.back();
  }

  // The envelopes of one method that arrived, with their requests. Envelopes are in the device
  // form, whose signed payload starts with the device key's 64-byte signature.
  std::vector<std::pair<::collection::FSEnvelope, ::collection::FSRequest>> sentEnvelopes(
      ::collection::FSMethod method) const {
    std::vector<std::pair<::collection::FSEnvelope, ::collection::FSRequest>> out;
    for (const auto& f : server->Frames()) {
      ::collection::FSEnvelope env;
      ::collection::FSRequest req;
      if (env.ParseFromString(f) && env.signed_payload().size() >= 64 &&
          req.ParseFromString(env.signed_payload().substr(64)) && req.method() == method)
        out.emplace_back(std::move(env), std::move(req));
    }
    return out;
  }
  // The requests of one method that arrived.
  std::vector<::collection::FSRequest> sent(::collection::FSMethod method) const {
    std::vector<::collection::FSRequest> out;
    for (auto& [env, req] : sentEnvelopes(method)) out.push_back(std::move(req));
    return out;
  }

  std::unique_ptr<collserver::CollectionServer> server;
  std::unique_ptr<collserver::CollectionStore> store;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  TestConfig config;
  std::map<std::string, StandInUser> users;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::unique_ptr<collection::InitCollectionI>> inits;
};

// With the node store as well, whose listings also show what the collection store holds.
class StandInWithEntries : public StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    if (HasFatalFailure()) return;
    entries = std::make_unique<collserver::EntryStore>(nullptr, store.get());
    entries->Register(*server);
  }
  std::unique_ptr<collserver::EntryStore> entries;
};

// Everything a reader gives until its end.
template <class Reader>
Result<std::string> ReadToEnd(Reader& r) {
  std::string out;
  std::string buf(65536, '\0');
  while (true) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

inline ID NewTestID() { return *collection::NewID(); }
inline collection::Version NewTestVer() { return *collection::NewVer(); }

// One user with a protocol-1 collection of their own, and the writes that fill it.
class StandInCollection : public StandInWithEntries {
 protected:
  void SetUp() override {
    StandInWithEntries::SetUp();
    if (HasFatalFailure()) return;
    alice = connect("alice@example.test");
    ASSERT_TRUE(alice);
    coll = init(*alice, 1).AsCollection();
    keys = coll->Keys;
    collID = coll->ID;
    root = coll->RootDirInfo->ID;
    rootVer = coll->RootDirInfo->Version;
    rootKey = coll->RootDirInfo->Key;
    writeKeys = *WriteSignature(*keys);
  }

  ID file(const std::string& name, const ID& parent, const std::string& parentKey,
          collection::Version v = NewTestVer()) {
    ID id = NewTestID();
    auto f = alice->CreateFile(collID.view(), writeKeys, parent.view(), parentKey, collection::Version{}.view(), name,
                               id.view(), v.view(), {}, "2026-12-16T04:00:00");
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return id;
  }
  // A directory under the root; its key comes back in dirKey.
  ID dir(const std::string& name, std::string* dirKey = nullptr) {
    ID id = NewTestID();
    std::string key = *collection::NewFileKey(alice->GetUserID());
    auto reader = keys->ReaderKey(-1);
    auto made = alice->CreateDir(collID.view(), &*reader, writeKeys, root.view(), rootVer.view(), rootKey, name,
                                 id.view(), NewTestVer().view(), key);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (dirKey) *dirKey = key;
    return id;
  }

  std::shared_ptr<Client> alice;
  std::shared_ptr<collection::CollectionV1> coll;
  std::shared_ptr<collection::PermissionKeys> keys;
  ID collID, root;
  collection::Version rootVer;
  std::string rootKey;
  SigningKeys writeKeys;
};

// With a block store as well; file records then carry their blocks' keys and sizes, as the real
// server's do.
class StandInCollectionWithBlocks : public StandInCollection {
 protected:
  void SetUp() override {
    StandInCollection::SetUp();
    if (HasFatalFailure()) return;
    blocks = *collserver::BlockStore::Start();
    blocks->Register(*server);
    blocks->CheckAccessWith(*StandInFixture::store);
    auto withBlocks = std::make_unique<collserver::EntryStore>(blocks.get(), StandInFixture::store.get());
    withBlocks->Register(*server);
    entries = std::move(withBlocks);
  }
  void TearDown() override {
    if (blocks) blocks->Stop();  // lets held block reads go before the server joins its workers
    StandInCollection::TearDown();
  }

  // A file of alice's collection with its content in blocks, under a directory whose key is given.
  ID storeFile(const ID& parent, const std::string& parentKey, const std::string& name, const std::string& content) {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    ID id = NewTestID();
    auto f = CreateFileWithUploadBlocks(cancel, *alice, collID.view(), id.view(), *keys->ReaderKey(-1), writeKeys,
                                        parent.view(), "", NewTestVer().view(), parentKey, name, src, "t", "",
                                        nullptr);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return id;
  }

  // The file's content as the user reads it from the collection.
  std::string download(const std::string& userID, const collection::CollectionI& from, const ID& fileID) {
    const auto& u = user(userID);
    auto r = DownloadFileWithRewrapClient(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID), from,
                                          fileID, "t", ::collection::FSRequest_DownloadBlocks::VIEW, nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return {};
    auto got = ReadToEnd(**r);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::filesystem::remove_all(std::filesystem::path((*r)->Reader->Name()).parent_path());
    return got ? *got : std::string{};
  }

  std::unique_ptr<collserver::BlockStore> blocks;
};

}  // namespace zx::csclient::testing
