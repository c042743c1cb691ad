/*
 * Builds one world of users, keys and an export, and gives the same world to both the crypto
 * service and the collection server, so that what one signs or seals the other can match. SetUp
 * adds block and entry stores on top of the base fixture, and the two connect helpers then take
 * their keys from the crypto service. Clients they make are kept in lists that teardown stops.
 */
#include "drive/filesync_daemon/csclient/test_export_run.hpp"

namespace zx::csclient::testing {

::collection::FSMessage_Dir aclNode(const ID& id, const ID& parent, const std::vector<ID>& children, const std::string& name,
                                    const collection::PublicKeyI& bobKey,
                                    std::vector<::collection::Node_Permission>& permissions) {
  auto keys = *collection::NewACLPermission();
  auto perms = *keys->ToNodePermissions(kBob);
  permissions.assign(perms.begin(), perms.end());
  ::collection::FSMessage_Dir d;
  d.set_id(id.str());
  // The node is its own maintainer, which is what makes it an ACL node here.
  d.set_maintainer_id(id.str());
  d.set_version(NewTestVer().str());
  if (!parent.IsZero()) {
    d.set_parent_id(parent.str());
    d.set_acl_parent_id(parent.str());
  }
  // A zero parent marks the root: it gets no parent ids and is_root is true.
  d.set_is_root(parent.IsZero());
  for (const auto& c : children) d.add_entries()->set_id(c.str());
  *d.mutable_wrapped_dir_key() = *collection::WrapFSK(cryptoservice::RandomBytes(32), *keys->ReaderKey(-1)->Public());
  auto sealedName = keys->ReaderKey(-1)->Public()->Wrap(name);
  d.mutable_maintainer_scoped_name()->set_key_version(sealedName->keyVersion);
  d.mutable_maintainer_scoped_name()->set_content(sealedName->wrapped);
  for (auto role : collection::AllACLRoles) {
    auto key = *keys->GetACLRoleKey(-1, role);
    auto* g = d.add_acl();
    g->set_role(role);
    g->set_key_version(key.Version());
    // Each role's private key is sealed for Bob alone, so his key opens every role of the node.
    auto sealed = collection::WrapPrivate(key, bobKey);
    auto* e = g->add_grantees();
    e->set_user_id(kBob);
    e->mutable_grant()->set_key_version(sealed->keyVersion);
    e->mutable_grant()->set_content(sealed->wrapped);
  }
  return d;
}

ExportRunFixture::ExportRunFixture() = default;
ExportRunFixture::~ExportRunFixture() = default;

void ExportRunFixture::SetUp() {
  StandInFixture::SetUp();
  // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
  // here before server is used.
  if (HasFatalFailure()) return;
  auto w = cryptoservice::MakeWorld({kAdmin, kBob, kCarol}, "org-1");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  const std::string exportUUID = cryptoservice::NewUUID();
  exportID = *collection::UUIDToID(exportUUID);
  // Added before the world is copied below, so the service and the server's directory both know
  // the export.
  w->exports.push_back({exportUUID, kAdmin, "org-1", {}});
  crypto->UpdateWorld([&](cryptoservice::World& cw) { cw = *w; });
  auto dir = collserver::KeyDirectory::FromWorldJSON(*cryptoservice::SerializeWorld(*w));
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  // Replaces the whole directory, so keys added to the server earlier would be lost.
  server->Keys() = *dir;
  blocks = *collserver::BlockStore::Start();
  blocks->Register(*server);
  entries = std::make_unique<collserver::EntryStore>(blocks.get(), store.get());
  entries->Register(*server);
  eks = std::make_shared<userkeys::CryptoKeySource>(crypto->base_url());
  config.modules.csclient.DefaultBlockSize = 1024;
}

void ExportRunFixture::TearDown() {
  // Exporters are not in the base's clients list, so they are stopped here, while the server still
  // runs.
  for (auto& e : exporters) e->Stop();
  if (blocks) blocks->Stop();
  StandInFixture::TearDown();
}

std::shared_ptr<Client> ExportRunFixture::member(const std::string& uid) {
  auto device = eks->GetUserDeviceKey(uid);
  EXPECT_TRUE(device.has_value());
  auto c = NewWS(config, uid, eks->GetUserKey(uid, uid), *device);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  clients.push_back(*c);
  return *c;
}

std::shared_ptr<ExportClient> ExportRunFixture::exporter(const std::string& uid) {
  auto c = NewExportWS(config, uid, eks->GetUserKey(uid, uid), *eks->GetUserDeviceKey(uid), exportID, eks);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  exporters.push_back(*c);
  return *c;
}

}  // namespace zx::csclient::testing
