#pragma once

// Test fixture pieces for requests sent by a real `Client` over loopback: a client
// configuration, and a stand-in collection server with its collection store and a crypto
// service, whose users get real user keys (NewKey) registered with both. The fixtures' code is
// compiled once, in test_stand_in.cpp: tests and benchmarks only declare what they derive.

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
std::string publicOf(const collection::PrivateKey& k);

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
  StandInFixture();
  ~StandInFixture() override;
  void SetUp() override;
  void TearDown() override;

  // The user's keys, made and registered on first use.
  const StandInUser& user(const std::string& id);

  // Someone to share with: a user (an e-mail id, with their key) or a group (any other id).
  collection::SharedCollectionRecipient recipient(const std::string& id, std::vector<::collection::FSRole> roles);

  // A group of the crypto service whose key the store seals for a member; its id as UUID text.
  std::pair<std::string, std::shared_ptr<const cryptoservice::HeldUserKey>> group(const std::string& member);

  // A real client of the user over loopback.
  std::shared_ptr<Client> connect(const std::string& id, const std::vector<WSOption>& options = {});

  // Sends the bare INIT of a new collection, so tests can make collections of either protocol
  // (with the server's default root node) before putting their own records in place. A
  // protocol-2 root node gets the public halves of rootNodeKeys when given.
  collection::InitCollectionI& init(Client& c, std::uint64_t protocol, const std::string& name = "Projects",
                                    const collection::ACLPermission* rootNodeKeys = nullptr);

  // The envelopes of one method that arrived, with their requests. Envelopes are in the device
  // form, whose signed payload starts with the device key's 64-byte signature.
  std::vector<std::pair<::collection::FSEnvelope, ::collection::FSRequest>> sentEnvelopes(
      ::collection::FSMethod method) const;
  // The requests of one method that arrived.
  std::vector<::collection::FSRequest> sent(::collection::FSMethod method) const;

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
  void SetUp() override;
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

ID NewTestID();
collection::Version NewTestVer();

// One user with a protocol-1 collection of their own, and the writes that fill it.
class StandInCollection : public StandInWithEntries {
 protected:
  StandInCollection();
  ~StandInCollection() override;
  void SetUp() override;

  ID file(const std::string& name, const ID& parent, const std::string& parentKey,
          collection::Version v = NewTestVer());
  // A directory under the root; its key comes back in dirKey.
  ID dir(const std::string& name, std::string* dirKey = nullptr);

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
  void SetUp() override;
  void TearDown() override;

  // A file of alice's collection with its content in blocks, under a directory whose key is given.
  ID storeFile(const ID& parent, const std::string& parentKey, const std::string& name, const std::string& content);

  // The file's content as the user reads it from the collection.
  std::string download(const std::string& userID, const collection::CollectionI& from, const ID& fileID);

  std::unique_ptr<collserver::BlockStore> blocks;
};

}  // namespace zx::csclient::testing
