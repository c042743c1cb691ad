/*
 * Builds the fixtures in layers: a server with a crypto service, then an entry store, then a
 * connected user with a protocol-1 collection, then block contents. Each SetUp runs the one below
 * it first and stops if that failed. Users come into being on first mention, with their keys
 * registered at the server before a client connects. The fixture owns clients and collections, and
 * helpers report failures to the test instead of returning them.
 */
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"

#include <fmt/format.h>

namespace zx::csclient::testing {

std::string publicOf(const collection::PrivateKey& k) { return k.Public()->FSRequestKey().public_key(); }

ID NewTestID() { return *collection::NewID(); }
collection::Version NewTestVer() { return *collection::NewVer(); }

StandInFixture::StandInFixture() = default;
StandInFixture::~StandInFixture() = default;

void StandInFixture::SetUp() {
  auto s = collserver::CollectionServer::Start(collserver::KeyDirectory{});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  server = std::move(*s);
  // Built on the running server, which therefore has to exist first.
  store = std::make_unique<collserver::CollectionStore>(*server);
  crypto = std::make_unique<cryptoservice::CryptoService>(cryptoservice::World{});
  ASSERT_TRUE(crypto->Start());
  config.ws = server->URL();
  config.crypto = crypto->base_url();
}

void StandInFixture::TearDown() {
  // Clients stop before the server and the crypto service they talk to.
  for (auto& c : clients) c->Stop();
  clients.clear();
  server->Stop();
  crypto->Stop();
}

// Makes the user on first use and returns the same one afterwards, so keys stay the same across
// connect, recipient and download.
const StandInUser& StandInFixture::user(const std::string& id) {
  auto it = users.find(id);
  if (it != users.end()) return it->second;
  StandInUser u;
  u.id = id;
  // The count is taken before the user is added: the first user's id ends in 000000000001, the
  // second's in 000000000002.
  u.deviceID = fmt::format("6f1c2a3b-0000-4000-8000-{:012d}", users.size() + 1);
  u.key = std::make_shared<collection::PrivateKey>(*collection::NewKey(1));
  // The seed follows the same count, 'd' for the first user and 'e' for the second, so device keys
  // differ between users but repeat from run to run.
  u.device = std::make_shared<TestKey>(static_cast<char>('d' + users.size()), 1);
  auto pub = u.key->Public()->FSRequestKey();
  server->Keys().AddUserKey(id, 1, {pub.verify_key_protocol(), pub.verify_key()});
  server->Keys().AddDeviceKey(id, u.deviceID, 1, {1, u.device->VerifyBytes()});
  // The service learns the user's id; no key is given to it here.
  crypto->UpdateWorld([&](cryptoservice::World& w) {
    cryptoservice::User cu;
    cu.userID = id;
    w.users.push_back(std::move(cu));
  });
  return users.emplace(id, std::move(u)).first->second;
}

collection::SharedCollectionRecipient StandInFixture::recipient(const std::string& id,
                                                                std::vector<::collection::FSRole> roles) {
  collection::SharedCollectionRecipient r;
  r.ID = id;
  r.Roles = std::move(roles);
  // An id with '@' is taken as a user, who is made if new, and gets a key. Any other id, such as a
  // group's, leaves UserKey unset.
  if (id.find('@') != std::string::npos) r.UserKey = user(id).key;
  return r;
}

// Puts one group key in three places: the crypto service holds it, the server's directory gets its
// verify half, and the store keeps it sealed for the member. The caller gets the UUID text and the
// key.
std::pair<std::string, std::shared_ptr<const cryptoservice::HeldUserKey>> StandInFixture::group(
    const std::string& member) {
  auto key = *cryptoservice::HeldUserKey::Generate(1);
  std::string gid = cryptoservice::NewUUID();
  crypto->UpdateWorld([&](cryptoservice::World& w) {
    cryptoservice::Group g;
    g.groupID = gid;
    g.keys.push_back({key, false});
    w.groups.push_back(std::move(g));
  });
  auto rec = key->publicRecord();
  // The service names the group by UUID text, the server by the ID converted from it, so each side
  // must be given its own form.
  server->Keys().AddGroupKey(collection::UUIDToID(gid)->str(), 1, {rec.verifyKeyProtocol, rec.verifyKey});
  auto sealed = user(member).key->Public()->Wrap(*key->encode());
  store->AddGroupMember(collection::UUIDToID(gid)->str(), 1, member, sealed->wrapped, sealed->keyVersion);
  return {gid, key};
}

std::shared_ptr<Client> StandInFixture::connect(const std::string& id, const std::vector<WSOption>& options) {
  // Registers the user's keys if needed, which has to happen before the client connects with them.
  const auto& u = user(id);
  auto c = NewWS(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID), options);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (!c) return nullptr;
  // Kept so that TearDown stops it even if the test drops its own pointer.
  clients.push_back(*c);
  return *c;
}

collection::InitCollectionI& StandInFixture::init(Client& c, std::uint64_t protocol, const std::string& name,
                                                  const collection::ACLPermission* rootNodeKeys) {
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
  // The fixture keeps the collection, so the returned reference stays good for the rest of the
  // test, also after further calls.
  inits.push_back(std::move(*made));
  return *inits.back();
}

std::vector<std::pair<::collection::FSEnvelope, ::collection::FSRequest>> StandInFixture::sentEnvelopes(
    ::collection::FSMethod method) const {
  std::vector<std::pair<::collection::FSEnvelope, ::collection::FSRequest>> out;
  for (const auto& f : server->Frames()) {
    ::collection::FSEnvelope env;
    ::collection::FSRequest req;
    // The request starts after the first 64 bytes. The size check must come first, since substr
    // throws when its start lies past the end; a payload of exactly 64 bytes gives an empty
    // request. Frames that do not parse are skipped.
    if (env.ParseFromString(f) && env.signed_payload().size() >= 64 &&
        req.ParseFromString(env.signed_payload().substr(64)) && req.method() == method)
      out.emplace_back(std::move(env), std::move(req));
  }
  return out;
}

std::vector<::collection::FSRequest> StandInFixture::sent(::collection::FSMethod method) const {
  std::vector<::collection::FSRequest> out;
  // The envelopes are a temporary of this call, so the requests can be moved out of them.
  for (auto& [env, req] : sentEnvelopes(method)) out.push_back(std::move(req));
  return out;
}

void StandInWithEntries::SetUp() {
  StandInFixture::SetUp();
  if (HasFatalFailure()) return;
  // No block store yet; StandInCollectionWithBlocks puts an entry store with one in its place.
  entries = std::make_unique<collserver::EntryStore>(nullptr, store.get());
  entries->Register(*server);
}

StandInCollection::StandInCollection() = default;
StandInCollection::~StandInCollection() = default;

void StandInCollection::SetUp() {
  StandInWithEntries::SetUp();
  if (HasFatalFailure()) return;
  alice = connect("alice@example.test");
  ASSERT_TRUE(alice);
  coll = init(*alice, 1).AsCollection();
  keys = coll->Keys;
  // Root id, version and key are copies taken at creation, so they do not follow later changes to
  // coll.
  collID = coll->ID;
  root = coll->RootDirInfo->ID;
  rootVer = coll->RootDirInfo->Version;
  rootKey = coll->RootDirInfo->Key;
  writeKeys = *WriteSignature(*keys);
}

ID StandInCollection::file(const std::string& name, const ID& parent, const std::string& parentKey,
                           collection::Version v) {
  ID id = NewTestID();
  // Passes an empty parent version, whereas dir below passes rootVer.
  auto f = alice->CreateFile(collID.view(), writeKeys, parent.view(), parentKey, collection::Version{}.view(), name,
                             id.view(), v.view(), {}, "2026-12-16T04:00:00");
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return id;
}

ID StandInCollection::dir(const std::string& name, std::string* dirKey) {
  ID id = NewTestID();
  // A fresh key for the directory; a test needs it to create anything inside, hence the optional
  // dirKey output.
  std::string key = *collection::NewFileKey(alice->GetUserID());
  auto reader = keys->ReaderKey(-1);
  auto made = alice->CreateDir(collID.view(), &*reader, writeKeys, root.view(), rootVer.view(), rootKey, name,
                               id.view(), NewTestVer().view(), key);
  EXPECT_TRUE(made.has_value()) << made.error().message();
  if (dirKey) *dirKey = key;
  return id;
}

void StandInCollectionWithBlocks::SetUp() {
  StandInCollection::SetUp();
  if (HasFatalFailure()) return;
  blocks = *collserver::BlockStore::Start();
  blocks->Register(*server);
  blocks->CheckAccessWith(*StandInFixture::store);
  // The new store is registered before the assignment at the end destroys the one without blocks.
  auto withBlocks = std::make_unique<collserver::EntryStore>(blocks.get(), StandInFixture::store.get());
  withBlocks->Register(*server);
  entries = std::move(withBlocks);
}

void StandInCollectionWithBlocks::TearDown() {
  // Null when SetUp stopped early, as TearDown still runs then.
  if (blocks) blocks->Stop();  // lets held block reads go before the server joins its workers
  StandInCollection::TearDown();
}

ID StandInCollectionWithBlocks::storeFile(const ID& parent, const std::string& parentKey, const std::string& name,
                                          const std::string& content) {
  auto cancel = with_cancel(Context::background());
  auto src = fsutil::FileSource::FromBytes(content);
  ID id = NewTestID();
  auto f = CreateFileWithUploadBlocks(cancel, *alice, collID.view(), id.view(), *keys->ReaderKey(-1), writeKeys,
                                      parent.view(), "", NewTestVer().view(), parentKey, name, src, "t", "", nullptr);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return id;
}

std::string StandInCollectionWithBlocks::download(const std::string& userID, const collection::CollectionI& from,
                                                  const ID& fileID) {
  // The user may be someone other than the collection's creator, and is made here if new.
  const auto& u = user(userID);
  auto r = DownloadFileWithRewrapClient(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID), from,
                                        fileID, "t", ::collection::FSRequest_DownloadBlocks::VIEW, nullptr);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  auto got = ReadToEnd(**r);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  // Removes the directory that holds the downloaded file, so the content has to be read in full
  // before this.
  std::filesystem::remove_all(std::filesystem::path((*r)->Reader->Name()).parent_path());
  // A failed read and an empty file both give an empty string; the reported failure tells them
  // apart.
  return got ? *got : std::string{};
}

}  // namespace zx::csclient::testing
