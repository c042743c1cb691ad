// A data-drop export run end to end against the stand-ins on loopback: the collection server
// (export envelope, snapshots, blocks) and the local crypto service (users, keys, mail
// messages, completion).

#include "drive/filesync_daemon/ediscovery/datadropjob.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/ediscovery/export_store.hpp"
#include "drive/filesync_daemon/ediscovery/jobconfig.hpp"
#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"
#include "drive/filesync_daemon/ediscovery/jobsstore.hpp"
#include "drive/filesync_daemon/ediscovery/test_collector.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"

namespace zx::ediscovery {
namespace datadropjob_test {

namespace fs = std::filesystem;
namespace pb = ::collection;
using namespace std::chrono_literals;
using collection::ID;

const std::string kAdmin = "admin@example.test";
const std::string kBob = "bob@example.test";
const std::string kCarol = "carol@example.test";
const std::string kCompleteRoute = "/put/users/{user}/orgs/{org}/exportrequests/{job}/complete";

bool eventually(const std::function<bool()>& cond) { return zx::testing::WaitFor(cond, 60s); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 13);
  return s;
}

// An organisation of three whose keys the crypto service holds, and an export of it that the
// administrator runs into a drop folder.
class DataDropRun : public csclient::testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    if (HasFatalFailure()) return;
    auto w = cryptoservice::MakeWorld({kAdmin, kBob, kCarol}, "org-1");
    ASSERT_TRUE(w.has_value()) << w.error().message();
    exportUUID = cryptoservice::NewUUID();
    exportID = *collection::UUIDToID(exportUUID);
    // The collection server knows the export from the start; its messages are registered with
    // the crypto service later, as each test makes them.
    w->exports.push_back({exportUUID, kAdmin, "org-1", {}});
    crypto->Stop();
    crypto = std::make_unique<cryptoservice::CryptoService>(*w, cryptoservice::ServiceOptions{.testHooks = true});
    ASSERT_TRUE(crypto->Start());
    config.crypto = crypto->base_url();
    auto dir = collserver::KeyDirectory::FromWorldJSON(*cryptoservice::SerializeWorld(*w));
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    server->Keys() = *dir;
    blocks = *collserver::BlockStore::Start();
    blocks->Register(*server);
    entries = std::make_unique<collserver::EntryStore>(blocks.get(), store.get());
    entries->Register(*server);
    eks = std::make_shared<userkeys::CryptoKeySource>(crypto->base_url());
    config.modules.csclient.DefaultBlockSize = 1024;

    util::Config::Fields f;
    f.cryptoDaemonAddress = crypto->base_url();
    f.backendServerAddress = "http://127.0.0.1:1";
    f.backendWSAddress = server->URL();
    f.dataDir = work / "data";
    auto modules = std::make_unique<util::ModuleConfigMap>();
    util::FillModuleConfigMap(*modules, util::ProdModulesConfig());
    jobConfig = std::make_shared<util::Config>(f, std::move(modules));
    drop = fs::path(work.path()) / "drop";
  }
  void TearDown() override {
    managers.clear();
    for (auto& e : exporters) e->Stop();
    if (blocks) blocks->Stop();
    StandInFixture::TearDown();
  }

  std::shared_ptr<csclient::Client> member(const std::string& uid) {
    auto c = csclient::NewWS(config, uid, eks->GetUserKey(uid, uid), *eks->GetUserDeviceKey(uid));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    clients.push_back(*c);
    return *c;
  }
  std::shared_ptr<csclient::ExportClient> exporter() {
    auto c = csclient::NewExportWS(config, kAdmin, eks->GetUserKey(kAdmin, kAdmin), *eks->GetUserDeviceKey(kAdmin),
                                   exportID, eks);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    exporters.push_back(*c);
    return *c;
  }

  std::shared_ptr<collection::CollectionV1> collectionOf(csclient::Client& owner, const std::string& rootName) {
    return init(owner, 1, rootName).AsCollection();
  }
  pb::FSMessage_File upload(csclient::Client& c, const collection::CollectionV1& coll, const std::string& name,
                            const std::string& bytes) {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(bytes);
    const ID id = csclient::testing::NewTestID();
    auto f = csclient::CreateFileWithUploadBlocks(
        cancel, c, coll.ID.view(), id.view(), *coll.Keys->ReaderKey(-1), *csclient::WriteSignature(*coll.Keys),
        coll.RootDirInfo->ID.view(), "", csclient::testing::NewTestVer().view(), coll.RootDirInfo->Key, name, src, "t",
        "", nullptr);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f.value_or(pb::FSMessage_File{});
  }
  void setUserCollections(const std::string& uid, const ID& defaultColl, const ID& mail) {
    crypto->UpdateWorld([&](cryptoservice::World& w) {
      auto* u = w.findUser(uid);
      u->defaultCollectionID = defaultColl.UUID();
      u->mailCID = mail.UUID();
    });
  }

  // A mail collection of the user: a "__mail" root with the mailbox Inbox holding one message
  // of two versions, whose blocks the crypto service turns into MIME text. The MIME texts by
  // version.
  std::map<std::string, std::string> mailOf(const std::shared_ptr<collection::CollectionV1>& coll, const std::string& uid,
                                            ID& messageID) {
    auto dir = [](const ID& id, std::vector<std::tuple<ID, std::string, pb::FSType>> list) {
      pb::FSMessage_Dir d;
      d.set_id(id.str());
      d.set_version(csclient::testing::NewTestVer().str());
      for (auto& [eid, name, type] : list) {
        auto* e = d.add_entries();
        e->set_id(eid.str());
        e->set_name(name);
        e->set_type(type);
      }
      return d;
    };
    const ID holder = csclient::testing::NewTestID(), root = csclient::testing::NewTestID(),
             inbox = csclient::testing::NewTestID(), evil = csclient::testing::NewTestID();
    messageID = csclient::testing::NewTestID();
    store->AddDirs(coll->ID.str(), {dir(holder, {{root, "__mail", pb::DIR}}),
                                    dir(root, {{inbox, "Inbox", pb::DIR}, {evil, "..", pb::DIR}}),
                                    dir(inbox, {{messageID, "m", pb::FILE}}), dir(evil, {{messageID, "m", pb::FILE}})});
    std::map<std::string, std::string> mime;
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (int v = 0; v < 2; ++v) {
      pb::FSMessage_File f;
      f.set_id(messageID.str());
      const auto version = csclient::testing::NewTestVer();
      f.set_version(version.str());
      f.set_last_update(1000 + v);
      store->AddFiles(coll->ID.str(), {f});
      const std::string head = "From: " + uid + "\r\nSubject: version " + std::to_string(v) + "\r\n\r\n";
      const std::string body = "body of version " + std::to_string(v) + "\r\n";
      nlohmann::ordered_json ids = nlohmann::ordered_json::array();
      for (const auto& part : {head, body}) {
        const std::string sealed = "sealed:" + part;
        const std::string blockID = collection::Sha256hash(sealed);
        blocks->Put(coll->ID.str(), blockID, sealed);
        ids.push_back(blockID);
      }
      mime[version.str()] = "sealed:" + head + "sealed:" + body;
      messages.push_back({{"collection_id", coll->ID.UUID()},
                          {"id", messageID.UUID()},
                          {"version", base64::encode(version.view())},
                          {"for_user_id", uid},
                          {"message", ""},
                          {"block_ids", ids}});
    }
    registeredMessages.insert(registeredMessages.end(), messages.begin(), messages.end());
    return mime;
  }
  // Registers the export and its messages with the crypto service, as the organisation's
  // service learns of the request.
  void registerExport() {
    const nlohmann::ordered_json body = {
        {"export_id", exportUUID}, {"user_id", kAdmin}, {"org_id", "org-1"}, {"messages", registeredMessages}};
    ASSERT_TRUE(httpclient::PutJSON(crypto->base_url(), "/_test/export", &body, nullptr, kAdmin));
  }

  std::size_t completions() const {
    std::size_t n = 0;
    for (const auto& r : crypto->Requests()) n += r.route == kCompleteRoute ? 1 : 0;
    return n;
  }
  JobsManager& newManager() {
    auto m = NewJobsManager(jobConfig, eks, kAdmin);
    EXPECT_TRUE(m) << m.error().message();
    managers.push_back(std::move(*m));
    return *managers.back();
  }
  // Stores the finished job again for another run. The crypto service hears of the
  // completion before the manager's task deletes the job's row: the managers go only once
  // the job has left them, so that the row is not there to refuse the new one, nor a task still
  // finishing to take the new one away.
  void storeJobAgain() {
    for (auto& m : managers)
      ASSERT_TRUE(eventually([&] { return !m->JobProgress(exportID).has_value(); })) << "the job never left";
    managers.clear();
    auto jobs = newJobsStore((fs::path(work.path()) / "data" / kAdmin).string(), kAdmin);
    ASSERT_TRUE(jobs) << jobs.error().message();
    auto stored = (*jobs)->insertJob(job({kBob, kCarol}, true));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  DataDropJobConfig job(std::vector<std::string> users, bool mail) const {
    DataDropJobConfig c;
    c.ID = exportID;
    c.Users = std::move(users);
    c.DropDir = drop.string();
    c.IncludeFiles = true;
    c.IncludeEmails = mail;
    c.IncludeAllVersions = true;
    return c;
  }
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> entitiesRows() const {
    SQLite::Database db((drop / std::string(kJobDBName)).string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(db, "SELECT id, version, collid, uid FROM entities");
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
    while (q.executeStep())
      out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                       q.getColumn(3).getString());
    return out;
  }
  std::map<std::string, std::int64_t> modificationTimes() const {
    std::map<std::string, std::int64_t> out;
    for (const auto& e : fs::recursive_directory_iterator(drop)) {
      if (e.is_regular_file() && e.path().filename().string().rfind(".zembrix-nosync.", 0) != 0)
        out[fs::relative(e.path(), drop).string()] = e.last_write_time().time_since_epoch().count();
    }
    return out;
  }

  zx::testing::TestDir work{"datadrop"};
  fs::path drop;
  std::string exportUUID;
  ID exportID;
  std::shared_ptr<userkeys::CryptoKeySource> eks;
  std::shared_ptr<util::Config> jobConfig;
  std::unique_ptr<collserver::BlockStore> blocks;
  std::unique_ptr<collserver::EntryStore> entries;
  std::vector<std::shared_ptr<csclient::ExportClient>> exporters;
  std::vector<std::unique_ptr<JobsManager>> managers;
  nlohmann::ordered_json registeredMessages = nlohmann::ordered_json::array();
};

TEST_F(DataDropRun, TwoUsersFilesMailAndAllVersionsLandInTheDropFolderAndARerunWritesNothing) {
  auto bob = member(kBob);
  auto bobDefault = collectionOf(*bob, "defaultCollection");
  const std::string a1 = content(700, 'a'), a2 = content(900, 'A'), big = content(3 * 1024 - 5, 'z');
  auto a = upload(*bob, *bobDefault, "a.txt", a1);
  // A second version of a.txt whose blocks are those of another upload.
  auto carrier = upload(*bob, *bobDefault, "b.txt", a2);
  pb::FSMessage_File second = a;
  second.set_version(csclient::testing::NewTestVer().str());
  second.set_last_update(977);
  *second.mutable_data() = carrier.data();
  store->AddFiles(bobDefault->ID.str(), {second});
  auto projects = collectionOf(*bob, "Projects");
  upload(*bob, *projects, "big.bin", big);
  auto bobMail = collectionOf(*bob, "Mail");  // no mail root: nothing to write
  setUserCollections(kBob, bobDefault->ID, bobMail->ID);

  auto carol = member(kCarol);
  auto carolDefault = collectionOf(*carol, "defaultCollection");
  const std::string c1 = content(10, 'c');
  upload(*carol, *carolDefault, "c.txt", c1);
  auto carolMail = collectionOf(*carol, "Mail");
  ID messageID;
  auto mime = mailOf(carolMail, kCarol, messageID);
  setUserCollections(kCarol, carolDefault->ID, carolMail->ID);
  registerExport();

  // The names that all versions give, from the server's own records.
  auto admin = exporter();
  auto bobSnap = admin->Snapshot(kBob, bobDefault->ID, {});
  ASSERT_TRUE(bobSnap) << bobSnap.error().message();
  std::map<std::string, std::string> bobFiles;  // local name to content
  for (const auto& v : bobSnap->GetFileIndex(collection::ToID(a.id()))->Versions)
    bobFiles[fmt::format("a_{}.txt", v->last_update())] = v->version() == a.version() ? a1 : a2;
  bobFiles[fmt::format("b_{}.txt", bobSnap->GetFile(collection::ToID(carrier.id()))->last_update())] = a2;
  ASSERT_EQ(bobFiles.size(), 3u);
  ASSERT_TRUE(bobFiles.contains("a_977.txt"));

  auto& manager = newManager();
  ASSERT_TRUE(manager.AddJob(jobConfig, job({kBob, kCarol}, true)));
  ASSERT_TRUE(eventually([&] { return completions() == 1; }));

  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(drop)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{".zembrix-nosync.jobdb", ".zembrix-nosync.jobdbAdmin", kBob, kCarol}))
      << "the empty error_log.csv is gone";

  const fs::path myZembrix = drop / kBob / "Drive" / "My Zembrix";
  for (const auto& [name, bytes] : bobFiles) EXPECT_EQ(readAll(myZembrix / name), bytes) << name;
  std::size_t inMyZembrix = 0;
  for (const auto& e : fs::directory_iterator(myZembrix)) inMyZembrix += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(inMyZembrix, 3u);
  std::vector<fs::path> bigs;
  for (const auto& e : fs::directory_iterator(drop / kBob / "Drive" / "Projects")) bigs.push_back(e.path());
  ASSERT_EQ(bigs.size(), 1u);
  EXPECT_EQ(bigs[0].filename().string().rfind("big_", 0), 0u);
  EXPECT_EQ(readAll(bigs[0]), big);
  EXPECT_TRUE(fs::is_empty(drop / kBob / "Mail"));
  std::vector<fs::path> carolFiles;
  for (const auto& e : fs::directory_iterator(drop / kCarol / "Drive" / "My Zembrix")) carolFiles.push_back(e.path());
  ASSERT_EQ(carolFiles.size(), 1u);
  EXPECT_EQ(readAll(carolFiles[0]), c1);

  std::set<std::string> mailboxes;
  for (const auto& e : fs::directory_iterator(drop / kCarol / "Mail")) mailboxes.insert(e.path().filename().string());
  EXPECT_EQ(mailboxes, (std::set<std::string>{"Inbox"}));
  for (const auto& [version, text] : mime) {
    const std::string name = hex::encode(messageID.view()) + "-" + hex::encode(version) + ".eml";
    EXPECT_EQ(name.size(), 32u + 1 + 64 + 4);
    EXPECT_EQ(readAll(drop / kCarol / "Mail" / "Inbox" / name), text) << name;
  }

  // One row per item: bob's two roots and four file versions, carol's root and file, her
  // mailbox and her two message versions.
  const auto rows = entitiesRows();
  EXPECT_EQ(rows.size(), 2u + 4 + 2 + 1 + 2);
  std::set<std::tuple<std::string, std::string, std::string, std::string>> unique(rows.begin(), rows.end());
  EXPECT_EQ(unique.size(), rows.size());

  // A new manager runs the job again over the same drop folder: nothing is downloaded again
  // and no file is touched.
  const auto times = modificationTimes();
  const auto relayed = server->Received(pb::DOWNLOAD_BLOCKS) + server->Received(pb::DOWNLOAD_BLOCKS_DIRECT);
  const auto raw = blocks->DirectGets();
  ASSERT_NO_FATAL_FAILURE(storeJobAgain());
  newManager();
  ASSERT_TRUE(eventually([&] { return completions() == 2; }));
  EXPECT_EQ(server->Received(pb::DOWNLOAD_BLOCKS) + server->Received(pb::DOWNLOAD_BLOCKS_DIRECT), relayed);
  EXPECT_EQ(blocks->DirectGets(), raw);
  EXPECT_EQ(modificationTimes(), times);
  EXPECT_EQ(entitiesRows().size(), rows.size());
  EXPECT_FALSE(fs::exists(drop / "error_log.csv"));

  // What came after the first run is exported by the next: the users whose folders exist are
  // not skipped.
  const std::string late = content(300, 'L');
  upload(*bob, *projects, "late.txt", late);
  ASSERT_NO_FATAL_FAILURE(storeJobAgain());
  newManager();
  ASSERT_TRUE(eventually([&] { return completions() == 3; }));
  std::size_t lateFiles = 0;
  for (const auto& e : fs::directory_iterator(drop / kBob / "Drive" / "Projects")) {
    if (e.path().filename().string().rfind("late_", 0) != 0) continue;
    ++lateFiles;
    EXPECT_EQ(readAll(e.path()), late);
  }
  EXPECT_EQ(lateFiles, 1u);
  EXPECT_EQ(entitiesRows().size(), rows.size() + 1);
  auto after = modificationTimes();
  for (const auto& [path, time] : times) EXPECT_EQ(after.at(path), time) << path;
}

// A user id names a folder of the drop folder: one that is no single path element is not
// exported, and the error log says so.
TEST_F(DataDropRun, AUserIdThatIsNoFolderNameIsSkippedWithARecord) {
  const std::string bad = "..\\..\\evil@example.test";
  crypto->UpdateWorld([&](cryptoservice::World& w) {
    auto u = cryptoservice::MakeUser({.userID = bad, .orgID = "org-1"});
    ASSERT_TRUE(u);
    w.users.push_back(std::move(*u));
  });
  registerExport();
  auto& manager = newManager();
  ASSERT_TRUE(manager.AddJob(jobConfig, job({bad}, true)));
  ASSERT_TRUE(eventually([&] { return completions() == 1; }));
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(drop)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{".zembrix-nosync.jobdb", ".zembrix-nosync.jobdbAdmin", "error_log.csv"}));
  EXPECT_FALSE(fs::exists(fs::path(work.path()).parent_path() / "evil@example.test"));
  const std::string log = readAll(drop / "error_log.csv");
  EXPECT_EQ(log.rfind("userId,collectionId,outcome,error\n" + bad + ",,user id cannot name a folder,", 0), 0u) << log;
}

TEST_F(DataDropRun, ACancelMidDownloadEndsTheRunWithoutRecordingTheItemInWork) {
  auto bob = member(kBob);
  auto projects = collectionOf(*bob, "Projects");
  auto file = upload(*bob, *projects, "x.bin", content(500, 'x'));
  ASSERT_EQ(file.data_size(), 1);
  setUserCollections(kBob, csclient::testing::NewTestID(), csclient::testing::NewTestID());
  registerExport();
  const std::string block = file.data(0).id();
  blocks->HoldRelay(block);

  auto& manager = newManager();
  const auto before = server->Received(pb::DOWNLOAD_BLOCKS);
  ASSERT_TRUE(manager.AddJob(jobConfig, job({kBob}, false)));
  ASSERT_TRUE(eventually([&] { return server->Received(pb::DOWNLOAD_BLOCKS) > before; }));
  ASSERT_TRUE(manager.CancelJob(exportID));
  // The attempt in work fails; the next one sees the cancellation.
  blocks->CorruptBlock(block, /*relay=*/true, /*direct=*/false);
  blocks->LetRelay(block);
  ASSERT_TRUE(eventually([&] { return completions() == 1; }));
  const auto rows = entitiesRows();
  ASSERT_EQ(rows.size(), 1u) << "only the collection's folder";
  EXPECT_EQ(std::get<0>(rows[0]), projects->RootDirInfo->ID.str());
  EXPECT_TRUE(eventually([&] { return !manager.JobProgress(exportID).has_value(); }));
}

}  // namespace datadropjob_test
}  // namespace zx::ediscovery

namespace zx::ediscovery {
namespace datadropjob_test {

// The administrator belongs to the organisation's admin group, as an administrator does.
class DataDropLogs : public DataDropRun {
 protected:
  void SetUp() override {
    DataDropRun::SetUp();
    if (HasFatalFailure()) return;
    auto w = crypto->world();
    const auto* group = w.findGroup(w.orgs.at(0).adminGroupID);
    ASSERT_NE(group, nullptr);
    const auto& key = group->newestKey()->key;
    const auto groupID = *collection::UUIDToID(group->groupID);
    auto rec = key->publicRecord();
    server->Keys().AddGroupKey(groupID.str(), key->version(), {rec.verifyKeyProtocol, rec.verifyKey});
    auto sealed = eks->GetUserKey(kAdmin, kAdmin)->Public()->Wrap(*key->encode());
    ASSERT_TRUE(sealed.has_value());
    store->AddGroupMember(groupID.str(), key->version(), kAdmin, sealed->wrapped, sealed->keyVersion);
  }
  void addLog(const collection::CollectionV1& coll, const nlohmann::json& payload) {
    auto s = coll.Keys->LogViewerKey(-1)->Public()->Wrap(payload.dump());
    ASSERT_TRUE(s.has_value());
    pb::FSMessage_Logs_LogEntry e;
    e.set_payload(s->wrapped);
    e.set_key_version(s->keyVersion);
    e.set_version(1);
    e.set_entry_ts("2024-05-01 07:08:09.120000");
    store->AddLog(coll.ID.str(), e);
  }
  DataDropJobConfig logsJob(const std::string& dropName) {
    DataDropJobConfig c = job({kBob}, false);
    c.DropDir = (fs::path(work.path()) / dropName).string();
    c.IncludeFiles = false;
    c.IncludeLogs = true;
    return c;
  }
};

TEST_F(DataDropLogs, LogCsvWithoutSiemAndSyslogLinesWithIt) {
  auto bob = member(kBob);
  auto coll = collectionOf(*bob, "Bob's");
  addLog(*coll, {{"topic", "\\."},
                 {"action", "register_device"},
                 {"user_info",
                  {{"user_id", kBob}, {"devices", nlohmann::json::array({nlohmann::json{{"device_id", "d\"1"}, {"device_name", " Laptop"}, {"platform", "win,dows"}}})}}}});
  const std::string logCsv = "topic,userId,message,action,timestamp,device name ,device id,platform\n"
                             "\"\\.\",bob@example.test,registered a device,register_device,2024-05-01 07:08:09.120000,"
                             "\" Laptop\",\"d\"\"1\",\"win,dows\"\n";

  auto csvJob = logsJob("csv").ToJob();
  ASSERT_TRUE(csvJob->Prepare(kAdmin));
  ASSERT_TRUE(csvJob->Run(jobConfig, kAdmin, eks));
  const fs::path csvDrop = fs::path(work.path()) / "csv";
  EXPECT_EQ(readAll(csvDrop / "Log.csv"), logCsv);
  // A repeated run reads below the stored index and adds no second header.
  ASSERT_TRUE(logsJob("csv").ToJob()->Run(jobConfig, kAdmin, eks));
  EXPECT_EQ(readAll(csvDrop / "Log.csv"), logCsv);

  testing::Collector collector;
  ASSERT_FALSE(collector.address().empty());
  auto c = logsJob("siem");
  c.SiemServerAddress = collector.address();
  auto siemJob = c.ToJob();
  ASSERT_TRUE(siemJob->Prepare(kAdmin));
  ASSERT_TRUE(siemJob->Run(jobConfig, kAdmin, eks));
  EXPECT_EQ(*collector.next(),
            "<6>1 2024-05-01T07:08:09.12Z - ZEMBRIX - - - \\. | register_device | bob@example.test | registered a device");
  EXPECT_FALSE(fs::exists(fs::path(work.path()) / "siem" / "Log.csv"));
}

}  // namespace datadropjob_test
}  // namespace zx::ediscovery
