// The share command as a program against the stand-ins and the real daemon, with a second user
// who reads what was shared; the job commands against the same daemon; and the command against
// a loopback double of the daemon that offers no job notifications.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "proto/collections.pb.h"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;
using collection::ID;
using json = nlohmann::json;

// Kept in lower case because the tests type this address in other cases and expect the command to
// print it in this form.
constexpr const char* kSharee = "sharee@zembrix.test";

// Reads the whole file into one string. A file that cannot be opened gives an empty string, so a
// search in it fails as an ordinary expectation.
std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fixture with one real daemon per test. SetUp writes the retry limit, starts the daemon and waits
// until it answers for the user; only then does it point the share command at it. A test can
// redirect the command alone with shareDaemon(), while uploads and job commands go on using the
// real daemon.
class ShareCommand : public CommandWorld {
 protected:
  // Set in the constructor because CommandWorld::SetUp() runs after it and must already find both
  // users.
  ShareCommand() { worldUsers = {kUser, kSharee}; }

  void SetUp() override {
    CommandWorld::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself before it uses a half-built world.
    if (HasFatalFailure()) return;
    // Must come before startDaemon(): the limit is in the configuration the daemon starts with.
    setJobRetries(jobRetries);
    ASSERT_NE(startDaemon(true), 0);
    // A started process is not yet a usable one. Without this wait, the first command of a test
    // could reach the daemon before it knows the user.
    ASSERT_TRUE(WaitFor([&] { return userIsUp(kUser); }, 60s)) << "the daemon never brought the user up";
    shareDaemon(daemonPort);
  }

  // The daemon answers for the user once it has brought the user up.
  bool userIsUp(const std::string& user) {
    httpclient::Request req;
    req.method = "PUT";
    const auto url = fmt::format("http://127.0.0.1:{}/share/pending/status", daemonPort);
    req.url = url;
    req.formFields = {{"uid", user}};
    auto res = daemonClient.Do(req);
    // A failed connection counts as "not yet", the same as any status other than 200, so WaitFor
    // can simply ask again.
    return res && res->status == 200;
  }
  // The short limits keep one hanging request from using up the 60 seconds that SetUp waits.
  httpclient::HTTPClient daemonClient{httpclient::DialAndOverallLimits(5s, 5s)};

  // The daemon's job retry limit in the module configuration it starts with.
  void setJobRetries(int retries) {
    auto text = fileText(dir / "module_config.yaml");
    auto at = text.find("maxJobRetries: 10");
    // The text has to be found before it is replaced: std::string::replace throws when its
    // position is npos. The check also tells at once when the configuration template no longer has
    // this exact line.
    ASSERT_NE(at, std::string::npos);
    // With jobRetries = 1 the line becomes "maxJobRetries: 1"; with the default of 10 the text
    // stays as it was.
    text.replace(at, std::string("maxJobRetries: 10").size(), fmt::format("maxJobRetries: {}", retries));
    std::ofstream(dir / "module_config.yaml") << text;
  }
  // Where the share command finds the daemon (its --port), and a short poll so that waits stay
  // short.
  void shareDaemon(std::uint16_t port) {
    shareDaemonPort = port;
    // Cutting the list back to its first entry lets a test call this again after SetUp: the poll
    // interval is replaced and not added a second time. It relies on the volume entry being the
    // first one.
    extraEnv.resize(1);  // the mapped volume the daemon runs on
    extraEnv.push_back("ZX_SHARE_POLL_INTERVAL_MS=200");
  }

  // What one finished share run left behind. The two streams are kept apart because several tests
  // check which of them a message went to.
  struct outcome {
    int status = 0;
    std::vector<std::string> out;  // standard output
    std::string err;               // standard error
  };
  // The root flags of a share run, with the daemon's port; without a server, every address of
  // the collection server is one nobody listens on.
  std::vector<std::string> shareFlags(bool withServer) {
    auto f = flags(shareDaemonPort);
    // Each flag's value is the element right after it, so both flags must be in the list with a
    // value behind them; a flag that is not found would put the write past the end.
    if (!withServer) {
      *(std::find(f.begin(), f.end(), "--server") + 1) = "http://127.0.0.1:1";
      *(std::find(f.begin(), f.end(), "--wsaddress") + 1) = "ws://127.0.0.1:1";
    }
    return f;
  }
  // Starts the command without waiting for it, which lets a test act while the share is still
  // pending. Standard error goes to errFile and standard output stays readable through the
  // returned process, which can be null.
  std::unique_ptr<ChildProcess> startShare(const std::vector<std::string>& rest, const fs::path& errFile,
                                           bool withServer = true) {
    // O_TRUNC gives each run an empty file. The descriptor is close-on-exec and is closed here
    // after the start, so the child's standard error is the use of it that remains.
    const int fd = ::open(errFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ChildOptions o;
    o.stderrFd = fd;
    // A pipe of its own, closed right after the start, makes the child read end of input at a
    // prompt. With the test's own standard input it could wait for somebody to press Enter.
    o.pipeStdin = true;
    auto p = run(std::vector<std::string>{"share", "-u", kUser} + rest + shareFlags(withServer), o);
    ::close(fd);
    if (p) p->CloseStdin();
    return p;
  }
  // Runs the command to its end. The output is drained before Wait(), since a child that fills its
  // pipe would block and never exit, and the error file is read after the exit, when it is
  // complete.
  outcome share(const std::vector<std::string>& rest, bool withServer = true) {
    // The counter gives each run in a test its own file: share-1.err, then share-2.err.
    const auto errFile = dir / fmt::format("share-{}.err", ++runs);
    auto p = startShare(rest, errFile, withServer);
    outcome o;
    o.out = allLines(*p);
    o.status = p->Wait();
    o.err = fileText(errFile);
    return o;
  }

  // Builds the web address a user would paste. The kind is "d" for a directory and "l" for a link,
  // and both ids are written in their UUID form.
  std::string url(const ID& coll, const ID& node, const char* kind = "d") const {
    return fmt::format("{}/drive/{}/{}/{}", config->LocalWebAddress(), coll.UUID(), node.UUID(), kind);
  }

  // The folder "plans" with one file, uploaded into the default collection.
  std::pair<std::shared_ptr<collection::CollectionV1>, std::optional<collection::Entry>> plansFolder() {
    put("tree/plans/a.txt", "alpha");
    // The star uploads the entries of "tree" and not "tree" itself, so "plans" lands directly in
    // the root of the default collection.
    outputOf(upload({"-s", dir / "tree/*"}), 0);
    auto def = defaultCollection();
    if (!def) return {};
    // The entry is empty when the folder is not there, so callers check both halves of the pair.
    return {def, serverEntry(*def, "plans")};
  }

  // A new collection "Team" holding the folder "shared" with two files, made by the upload command.
  std::pair<std::shared_ptr<collection::CollectionI>, ID> teamFolder() {
    put("team/shared/a.txt", "alpha");
    put("team/shared/sub/b.txt", "beta");
    // "-c" lets the upload create "Team", which does not exist yet.
    outputOf(upload({"-c", "-s", dir / "team/*", "-d", "Team"}), 0);
    std::shared_ptr<collection::CollectionI> team;
    // The upload does not hand back the new collection's id, so the collection is looked up by
    // name. One that cannot be fetched is passed over, and a missing "Team" is reported after the
    // loop.
    auto colls = ws()->FetchCollections(false);
    EXPECT_TRUE(colls) << colls.error().message();
    if (colls) {
      for (const auto& entry : *colls) {
        auto c = ws()->FetchCollection(entry.first);
        if (c && (*c)->CollectionName() == "Team") team = *c;
      }
    }
    if (!team) {
      ADD_FAILURE() << "no collection Team";
      return {};
    }
    auto folder = serverEntry(*team, "shared");
    EXPECT_TRUE(folder);
    // A missing folder has already been recorded as a failure above; the empty ID only keeps the
    // return value well formed.
    return {team, folder ? folder->ID : ID{}};
  }

  // The shared collection as the sharee sees it once the share is accepted, every file with its
  // content.
  std::map<std::string, std::string> shareeTree(const std::string& collUUID, const std::string& dirUUID) {
    // Works over the sharee's own connection, so the result shows what the second user can read
    // and not what the owner sees.
    auto c = connect(kSharee);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    // Dereferenced without a check: callers must pass a well-formed UUID, as the command's JSON
    // result or an ID gives it.
    const ID collID = *collection::UUIDToID(collUUID);
    auto offered = (*c)->FetchShares();
    EXPECT_TRUE(offered) << offered.error().message();
    for (const auto& s : offered ? *offered : std::vector<::collection::FSMessage_Share>{}) {
      // Only the offer for this collection is accepted; other offers stay untouched.
      if (s.collection_id() != collID.str()) continue;
      EXPECT_TRUE((*c)->HandleShare(collection::ToID(s.id()), true));
    }
    auto coll = (*c)->FetchCollection(collID);
    EXPECT_TRUE(coll) << coll.error().message();
    if (!coll) return {};
    const auto* v2 = collection::ToV2(**coll);
    // The shared directory is looked for as a node of the ACL tree, and the walk starts there.
    // Paths are therefore relative to it: sharing "shared" gives "a.txt", while sharing the
    // collection's root gives "shared/a.txt".
    const ID top = *collection::UUIDToID(dirUUID);
    if (!v2 || !v2->ACLTree.contains(top)) {
      ADD_FAILURE() << "the sharee sees no node " << dirUUID;
      return {};
    }
    return serverTree(**coll, c->get(), top);
  }

  // Read once, in SetUp. A derived fixture has to change it in its constructor, because a change
  // in the test body comes after the daemon has started.
  int jobRetries = 10;
  int runs = 0;
  // Stays 0 until SetUp calls shareDaemon(), so no share can be started before that.
  std::uint16_t shareDaemonPort = 0;
};

TEST_F(ShareCommand, ADirectoryOfAnotherCollectionIsSharedAsItStandsAndTheShareeReadsIt) {
  auto [team, folder] = teamFolder();
  ASSERT_TRUE(team);
  const auto input = url(team->GetID(), folder);
  // The spaces around the URL and before the sharee, and the capitals in the address, are
  // deliberate: the checks below expect the URL trimmed and the address trimmed and in lower case.
  auto r = share({"--url", " " + input + " ", "--read-only", " Sharee@Zembrix.test", "--no-confirm", "--json"});
  ASSERT_EQ(r.status, 0) << r.err << joined(r.out);
  // With --json the progress messages are expected on standard error, which leaves standard output
  // to the single result line.
  EXPECT_NE(r.err.find("Collection is not the default root collection; skipping promote/dir and collection/upgrade."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  Read Only: sharee@zembrix.test\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Background share job finished."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Share configuration:"), std::string::npos) << "--no-confirm shows no block";

  ASSERT_EQ(r.out.size(), 1u) << joined(r.out);
  // ordered_json keeps the keys in the order they were printed. The plain json type sorts them,
  // and the comparison of the key order below would then say nothing.
  auto result = nlohmann::ordered_json::parse(r.out[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"input_url", "target_url", "coll_uuid", "dir_uuid", "dir_name",
                                            "was_promoted", "input_was_link", "request_id", "queued"}));
  EXPECT_EQ(result["input_url"], input);
  EXPECT_EQ(result["coll_uuid"], team->GetID().UUID());
  EXPECT_EQ(result["dir_uuid"], folder.UUID());
  EXPECT_EQ(result["dir_name"], "shared");
  // Nothing was promoted, so the target is the input directory itself; only the spaces around the
  // typed URL are gone.
  EXPECT_EQ(result["target_url"], url(team->GetID(), folder));
  EXPECT_EQ(result["was_promoted"], false);
  EXPECT_EQ(result["input_was_link"], false);
  EXPECT_EQ(result["queued"], true);
  const std::string requestID = result["request_id"];
  // The request id is eight lower-case hexadecimal digits; the next check finds the first
  // character outside that set.
  EXPECT_EQ(requestID.size(), 8u);
  EXPECT_EQ(requestID.find_first_not_of("0123456789abcdef"), std::string::npos) << requestID;

  // The job's success message is not taken as proof: the second user accepts the share and reads
  // both files and the subfolder.
  const auto tree = shareeTree(team->GetID().UUID(), folder.UUID());
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}}));
}

TEST_F(ShareCommand, ADirectoryOfTheDefaultCollectionIsPromotedUpgradedAndShared) {
  auto [def, plans] = plansFolder();
  // The default collection and the folder are both dereferenced below, so both must be there.
  ASSERT_TRUE(def && plans);
  auto r = share({"--url", url(def->ID, plans->ID), "--edit", kSharee, "--no-confirm", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Promoting dir"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  newCollUUID: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Background share job finished."), std::string::npos) << r.err;
  ASSERT_EQ(r.out.size(), 1u) << joined(r.out);
  auto result = json::parse(r.out[0]);
  EXPECT_EQ(result["was_promoted"], true);
  // Promotion moves the directory into a collection of its own, so the result must name a
  // collection other than the default one in the URL.
  const std::string promoted = result["coll_uuid"];
  EXPECT_NE(promoted, def->ID.UUID());
  // The directory is the new collection's root, with the same id, and the sharee reads it.
  EXPECT_EQ(shareeTree(promoted, plans->ID.UUID())["a.txt"], "alpha");
}

TEST_F(ShareCommand, ALinkURLSharesTheLinkedCollection) {
  auto [team, folder] = teamFolder();
  ASSERT_TRUE(team);
  auto def = defaultCollection();
  ASSERT_TRUE(def);
  // The test picks the link's id itself, because it needs the id again to build the link URL.
  const ID link = *collection::NewID();
  // The link goes into the root of the default collection, so the call carries that root's id,
  // version and key along with the collection's keys.
  auto made = ws()->CreateLink(def->ID, team->GetID(), *def->Keys, def->RootDirInfo->ID, def->RootDirInfo->Version,
                               def->RootDirInfo->Key, "Team link", link, *collection::NewVer());
  ASSERT_TRUE(made) << made.error().message();

  auto r = share({"--url", url(def->ID, link, "l"), "--edit", kSharee, "--no-confirm", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("URL is a link node; skipping promote/dir and collection/upgrade."), std::string::npos) << r.err;
  ASSERT_EQ(r.out.size(), 1u) << joined(r.out);
  auto result = json::parse(r.out[0]);
  EXPECT_EQ(result["input_was_link"], true);
  // The URL names the default collection, but the result names the one the link leads to, with
  // that collection's root as its directory.
  EXPECT_EQ(result["coll_uuid"], team->GetID().UUID());
  EXPECT_EQ(result["dir_uuid"], team->RootNodeID().UUID());
  EXPECT_EQ(shareeTree(team->GetID().UUID(), team->RootNodeID().UUID())["shared/a.txt"], "alpha");
}

// A daemon that does not answer is found out before the folder is promoted: the server keeps
// the folder in the default collection and gains no collection.
TEST_F(ShareCommand, ADaemonThatDoesNotAnswerStopsTheShareBeforeAnyServerChange) {
  auto [def, plans] = plansFolder();
  ASSERT_TRUE(def && plans);
  auto before = ws()->FetchCollections(false);
  ASSERT_TRUE(before) << before.error().message();
  // Counted after the upload and compared after the share, so the check covers only what the share
  // command itself sent.
  const auto promotions = server->Server().Received(::collection::MAKE_SHAREABLE);

  // Moves only the share command's port; the real daemon goes on running.
  shareDaemon(1);  // nobody listens there
  auto r = share({"--url", url(def->ID, plans->ID), "--edit", kSharee, "--no-confirm"});
  EXPECT_EQ(r.status, 1) << r.err << joined(r.out);
  EXPECT_NE(r.err.find("the daemon at 127.0.0.1:1 does not answer for the user"), std::string::npos) << r.err;
  EXPECT_EQ(server->Server().Received(::collection::MAKE_SHAREABLE), promotions);
  auto after = ws()->FetchCollections(false);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->size(), before->size());
  // The default collection is fetched anew, because the copy in "def" was taken before the share
  // and would show the folder whatever had happened.
  auto still = serverEntry(*defaultCollection(), "plans");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->ID, plans->ID);
}

TEST_F(ShareCommand, BadShareesAndAClosedInputFailBeforeAnyShare) {
  // Two fresh ids that belong to no collection. That is enough here, since the sharees are refused
  // before the URL is looked up.
  const std::string anyURL = url(*collection::NewID(), *collection::NewID());
  // The cases are one user under two flags in different case, one user twice under the same flag,
  // the current user in different case, and no user. The expected texts hold the lower-case
  // address.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--edit", kSharee, "--view-only", "SHAREE@zembrix.test"},
       "user \"sharee@zembrix.test\" was specified for both \"Edit\" and \"View Only\""},
      {{"--edit-share", std::string(kSharee) + "," + kSharee},
       "user \"sharee@zembrix.test\" was specified for both \"Edit & Share\" and \"Edit & Share\""},
      {{"--edit", "Uploader@Zembrix.test"}, "cannot share with current user \"uploader@zembrix.test\""},
      {{}, "must specify at least one user to share with using --edit-share, --edit, --read-only, or --view-only"},
  };
  // Nobody to connect to: the sharees' texts show that nothing was tried before them.
  for (const auto& [sharees, text] : refused) {
    auto r = share(std::vector<std::string>{"--url", anyURL, "--no-confirm"} + sharees, false);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }

  auto [team, folder] = teamFolder();
  ASSERT_TRUE(team);
  // The only run here that is valid up to the prompt. Without --no-confirm the command asks, reads
  // end of input from the closed pipe, and must take that as a refusal and not as consent.
  auto r = share({"--url", url(team->GetID(), folder), "--edit", kSharee});
  EXPECT_EQ(r.status, 1);
  // Without --json the configuration block and the prompt belong on standard output.
  const auto shown = joined(r.out);
  EXPECT_NE(shown.find("Share configuration:\n  URL type: directory\n  Target:\n    dirName: shared\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Press Enter to continue or Ctrl-C to cancel..."), std::string::npos) << shown;
  EXPECT_NE(r.err.find("confirmation failed"), std::string::npos) << r.err;
}

class ShareCommandOneAttempt : public ShareCommand {
 protected:
  // Runs after the base constructor has set 10 and before SetUp writes the configuration, so the
  // daemon starts with a limit of 1 and a refused job fails soon instead of being tried again and
  // again.
  ShareCommandOneAttempt() { jobRetries = 1; }
};

TEST_F(ShareCommandOneAttempt, AShareTheServerRefusesFailsWithTheJobsError) {
  auto [team, folder] = teamFolder();
  ASSERT_TRUE(team);
  // Forced only after teamFolder() has finished, so the refusal meets the share and not the
  // preparation.
  server->Server().ForceStatus(::collection::GRANT, ::collection::FORBIDDEN);
  auto r = share({"--url", url(team->GetID(), folder), "--edit", kSharee, "--no-confirm"});
  EXPECT_EQ(r.status, 1) << joined(r.out);
  EXPECT_NE(r.err.find("background share job failed: "), std::string::npos) << r.err;
  EXPECT_EQ(joined(r.out).find("Background share job finished."), std::string::npos) << joined(r.out);
}

TEST_F(ShareCommand, AHeldShareIsListedRefusedTwiceAndClearedByTheJobCommands) {
  auto [team, folder] = teamFolder();
  ASSERT_TRUE(team);
  // The grant gets no answer until Release(), which keeps the job pending while the other commands
  // look at it.
  server->Server().Withhold(::collection::GRANT);
  const auto args = std::vector<std::string>{"--url", url(team->GetID(), folder), "--edit", kSharee, "--no-confirm"};
  auto held = startShare(args, dir / "held.err");
  // The job commands may run only once the job is in the queue; without this wait the list could
  // still be empty.
  ASSERT_TRUE(held->WaitForLine("Share request queued.", 60s));

  auto jobs = [&](const std::string& command, const std::string& type, int want) {
    return outputOf(std::vector<std::string>{command, "-u", kUser, "-t", type} + flags(daemonPort), want);
  };
  auto listed = jobs("list-jobs", "share", 0);
  EXPECT_TRUE(hasLine(listed, "Number of pending share jobs: 1.")) << joined(listed);
  auto header = std::find_if(listed.begin(), listed.end(), [](const auto& l) { return l.starts_with("NodeName "); });
  ASSERT_NE(header, listed.end());
  // "NodeID" and "collID" are six letters followed by 24 - 5 = 19 spaces, so each of these columns
  // is 25 characters wide.
  EXPECT_EQ(*header, fmt::format("NodeName NodeID{}collID{}Permission Expiration", std::string(24 - 5, ' '),
                                 std::string(24 - 5, ' ')));
  // The name column is nine wide: "NodeName" and one space in the header, "shared" and three
  // spaces here.
  EXPECT_TRUE(hasLine(listed, "shared   " + folder.URLEncode())) << joined(listed);

  // The refusal names the directory: the terminal shows it, the command log does not.
  auto again = share(args);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("failed to queue share job: sharing for nodeName=shared"), std::string::npos) << again.err;
  // Joins the logs of both share runs, the held one and the refused one, so the directory's name
  // must be missing from each.
  std::string logged;
  for (const auto& e : fs::directory_iterator(dir / "logs"))
    if (e.path().filename().string().starts_with("zxdrivecli_dev_share_")) logged += fileText(e.path());
  EXPECT_NE(logged.find("share request refused"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("nodeName=shared"), std::string::npos) << logged;

  auto cleared = jobs("clear-jobs", "share", 0);
  EXPECT_TRUE(hasLine(cleared, "No more pending jobs in the database.")) << joined(cleared);
  // Listed again because the message of clear-jobs alone does not show that the queue is empty.
  EXPECT_TRUE(hasLine(jobs("list-jobs", "share", 0), "Number of pending share jobs: 0."));

  // A job cancelled before it reported is no success.
  auto lines = allLines(*held);
  // The held command is still running up to here. Clearing its job must end it with status 1,
  // since it never learned of a success.
  EXPECT_EQ(held->Wait(), 1) << joined(lines);
  EXPECT_EQ(joined(lines).find("Background share job finished."), std::string::npos);
  EXPECT_NE(fileText(dir / "held.err").find("background share job ended without reporting its outcome"),
            std::string::npos);
  // Lets the withheld grant go before the fixture is torn down.
  server->Server().Release(::collection::GRANT);
}

TEST_F(ShareCommand, EmptyJobQueuesOfTheRealDaemon) {
  auto jobs = [&](const std::string& command, const std::string& type, int want, const std::string& user = kUser) {
    return outputOf(std::vector<std::string>{command, "-u", user, "-t", type} + flags(daemonPort), want);
  };
  auto edits = jobs("list-jobs", "edit", 0);
  EXPECT_TRUE(hasLine(edits, "Number of active edit Jobs: 0.")) << joined(edits);
  EXPECT_TRUE(hasLine(edits, "filename   fileID   collID   JobStage"));
  // Clearing an empty edit queue succeeds, while the next line expects status 1 for a sync rule
  // job that is not there.
  jobs("clear-jobs", "edit", 0);
  EXPECT_TRUE(hasLine(jobs("clear-jobs", "sync_rule", 1), "no pending sync rule job found"));
  EXPECT_TRUE(hasLine(jobs("clear-jobs", "bogus", 1), "unsupported job type: bogus."));
  EXPECT_TRUE(hasLine(jobs("list-jobs", "share", 1, "nobody@zembrix.test"), "user `nobody@zembrix.test` not found"));
}

// The daemon's two share routes without "/subscribe_all": the job is queued and gone at once.
class ShareRoutesOnly {
 public:
  ShareRoutesOnly() {
    server_.Handle("PUT", "/cli/share", [this](const net::HttpRequest& req) {
      // The handler runs on the server's side while the test reads the list, so both take the
      // lock.
      std::lock_guard lock(mu_);
      auto form = net::ParseBodyForm(req);
      // A body that cannot be parsed is not recorded but still gets 200; the test's count of
      // queued forms would then come out short.
      if (form) queued_.push_back(form->values);
      return net::HttpResponse::Text(200, "OK");
    });
    // The same route that userIsUp() asks; a 200 here means the daemon answers for the user.
    server_.Handle("PUT", "/share/pending/status",
                   [](const net::HttpRequest&) { return net::HttpResponse::Json(200, "null"); });
    EXPECT_TRUE(server_.Start());
  }
  // Stops the server before the members go: mu_ and queued_ are declared after server_ and so are
  // destroyed first, while a handler still running would use them.
  ~ShareRoutesOnly() { server_.Stop(); }
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, so the caller can read it freely afterwards.
  std::vector<net::FormValues> queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }

 private:
  net::HttpServer server_;
  std::mutex mu_;
  std::vector<net::FormValues> queued_;
};

TEST_F(ShareCommand, WithoutNotificationsTheOutcomeIsNotKnown) {
  auto [team, folder] = teamFolder();
  ASSERT_TRUE(team);
  ShareRoutesOnly routes;
  // Redirected only after teamFolder(), whose upload needs the real daemon; this double has no
  // upload routes.
  shareDaemon(routes.port());
  auto r = share({"--url", url(team->GetID(), folder), "--edit-share", kSharee, "--no-confirm"});
  // Status 0 although the outcome is unknown: the job was accepted, and the extra line tells the
  // user that its end could not be followed.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(r.out, "Background share job finished.")) << joined(r.out);
  EXPECT_TRUE(hasLine(r.out, "outcome not known: the job's notifications could not be followed")) << joined(r.out);
  const auto queued = routes.queued();
  // Exactly one form: the missing notifications must not make the command queue the share again.
  ASSERT_EQ(queued.size(), 1u);
  std::map<std::string, std::string> form(queued[0].begin(), queued[0].end());
  EXPECT_EQ(form["uid"], kUser);
  // The daemon gets ids in their URL-encoded form, unlike the web address and the JSON result,
  // which use UUIDs.
  EXPECT_EQ(form["collid"], team->GetID().URLEncode());
  EXPECT_EQ(form["dirid"], folder.URLEncode());
  EXPECT_EQ(form["dirname"], "shared");
  // Both sides are parsed, so spacing and key order in the text do not matter.
  EXPECT_EQ(json::parse(form["share_groups"]),
            json::parse(R"([{"permission":"Edit & Share","uids":["sharee@zembrix.test"]}])"));
  EXPECT_EQ(form["request_id"].size(), 8u);
}

}  // namespace
}  // namespace zx
