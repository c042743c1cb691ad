#pragma once

// Test fixture of an organisation export: an organisation of three whose keys the crypto
// service holds, the stand-in collection server with its collection, entry and block stores,
// and a data export of the organisation run by its administrator. Compiled once, in
// test_export_run.cpp.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"
#include "standins/crypto_service/held_key.hpp"

namespace zx::csclient::testing {

inline const std::string kAdmin = "admin@example.test";
inline const std::string kBob = "bob@example.test";
inline const std::string kCarol = "carol@example.test";

// An ACL node of Bob's protocol-2 collection, its grants sealed for Bob's key at the service.
::collection::FSMessage_Dir aclNode(const ID& id, const ID& parent, const std::vector<ID>& children, const std::string& name,
                                    const collection::PublicKeyI& bobKey,
                                    std::vector<::collection::Node_Permission>& permissions);

class ExportRunFixture : public StandInFixture {
 protected:
  ExportRunFixture();
  ~ExportRunFixture() override;
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<Client> member(const std::string& uid);
  std::shared_ptr<ExportClient> exporter(const std::string& uid);

  ID exportID;
  std::shared_ptr<userkeys::CryptoKeySource> eks;
  std::unique_ptr<collserver::BlockStore> blocks;
  std::unique_ptr<collserver::EntryStore> entries;
  std::vector<std::shared_ptr<ExportClient>> exporters;
};

}  // namespace zx::csclient::testing
