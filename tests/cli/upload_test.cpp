// The upload and maintenance commands as a program: Zembrix_Client runs as a child process, as
// the daemon and as the command, beside the crypto-service and collection-server stand-ins of
// this process; what the command uploaded is read back through a collection-server client.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "proto/collections.pb.h"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

namespace pb = ::collection;
using namespace zx::testing;

// Adds nothing to CommandWorld. Each test starts the daemon itself, because one must write the
// module configuration first and others run without a daemon or against a double of one route.
class UploadCommand : public CommandWorld {};

TEST_F(UploadCommand, ATreeGoesIntoTheDefaultCollectionByteForByteAndNamesNeverUploadedAreSkipped) {
  ASSERT_NE(startDaemon(), 0);
  // At 20 MiB the file takes several blocks, so the read-back also checks that they are put
  // together again.
  std::string big(20 * 1024 * 1024, '\0');
  // Fills the file with changing bytes instead of one repeated value. Byte 0 is 0; byte 1 is
  // 2654435761 >> 13 = 324027, whose low eight bits are 187.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  put("tree/a/b/deep.txt", "deep");
  put("tree/a/side.txt", "side");
  // An empty file has no content to send but must still appear on the server.
  put("tree/empty.bin", "");
  put("tree/big.bin", big);
  put("tree/.DS_Store", "finder");

  // The source has no star, so the folder itself is uploaded and the paths on the server begin
  // with "tree/".
  auto p = runMerged(upload({"-s", dir / "tree"}));
  auto lines = allLines(*p);
  EXPECT_EQ(p->Wait(), 0) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "mode: dev"));
  EXPECT_TRUE(hasLine(lines, "logDir: " + (dir / "logs")));
  EXPECT_TRUE(hasLine(lines, "proxies=[], commit="));
  EXPECT_TRUE(hasLine(lines, fmt::format("src={} dst=user's default collection ...", dir / "tree")));
  EXPECT_TRUE(hasLine(lines, fmt::format("sources: [{}]", dir / "tree")));
  // The new folders are tree, a and b; the new files are deep.txt, side.txt, empty.bin and
  // big.bin; the skipped entry is .DS_Store.
  EXPECT_TRUE(hasLine(lines, "*** Upload stats: 3 new dirs, 4 new files, 0 failures, 1 skipped, ")) << joined(lines);

  const auto tree = serverTree(*defaultCollection());
  const std::map<std::string, std::string> want = {{"tree/", ""},          {"tree/a/", ""},
                                                   {"tree/a/b/", ""},      {"tree/a/b/deep.txt", "deep"},
                                                   {"tree/a/side.txt", "side"}, {"tree/big.bin", big},
                                                   {"tree/empty.bin", ""}};
  // The sizes are compared as well because the loop only looks for wanted paths and would not
  // notice an extra one such as .DS_Store.
  EXPECT_EQ(tree.size(), want.size());
  for (const auto& [path, content] : want) {
    ASSERT_TRUE(tree.contains(path)) << path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not 20 MiB of content.
    EXPECT_TRUE(tree.at(path) == content) << path;
  }

  // The command log of the session, in the log folder.
  bool logged = false;
  for (const auto& e : fs::directory_iterator(dir / "logs"))
    logged |= e.path().filename().string().starts_with("zxdrivecli_dev_upload_");
  EXPECT_TRUE(logged);
}

TEST_F(UploadCommand, ANamedTargetMustExistUnlessCreateIsGivenAndStarUploadsAFoldersEntries) {
  ASSERT_NE(startDaemon(), 0);
  put("many/one.txt", "1");
  put("many/two.txt", "2");
  put("extra.txt", "x");

  auto missing = runMerged(upload({"-s", dir / "many", "-d", "new"}));
  auto lines = allLines(*missing);
  // Without "-c" an unknown target name is an error, and nothing is created in its place.
  EXPECT_EQ(missing->Wait(), 1);
  EXPECT_TRUE(hasLine(lines, "target coll with name new not found")) << joined(lines);

  auto made = runMerged(upload({"-c", "-s", dir / "many/*", "-d", "new"}));
  lines = allLines(*made);
  EXPECT_EQ(made->Wait(), 0) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "creating the target collection: new"));
  // The command received the star as typed, and this line shows the entries it expanded it to.
  EXPECT_TRUE(hasLine(lines, fmt::format("sources: [{0}/one.txt {0}/two.txt]", dir / "many")));
  EXPECT_TRUE(hasLine(lines, "dst=new ..."));

  // Positional sources come before the flag's.
  auto again = runMerged(upload({dir / "extra.txt", "-s", dir / "many/one.txt", "-d", "new"}));
  lines = allLines(*again);
  EXPECT_EQ(again->Wait(), 0) << joined(lines);
  EXPECT_TRUE(hasLine(lines, fmt::format("sources: [{} {}]", dir / "extra.txt", dir / "many/one.txt")));

  // A named target appears in the default collection as a link entry, so its content is reached
  // through the linked collection's id.
  auto link = serverEntry(*defaultCollection(), "new");
  ASSERT_TRUE(link);
  auto target = ws()->FetchCollection(link->LinkedCollectionID);
  ASSERT_TRUE(target) << target.error().message();
  const auto tree = serverTree(**target);
  // Holds the files of both sessions. one.txt was sent in each of them and must still be there
  // once, under its own name.
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"extra.txt", "x"}, {"one.txt", "1"}, {"two.txt", "2"}}));

  // A destination that is never uploaded is refused before any session.
  auto refused = runMerged(upload({"-s", dir / "extra.txt", "-d", "desktop.ini"}));
  lines = allLines(*refused);
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_TRUE(hasLine(lines, "unsupported upload name: desktop.ini")) << joined(lines);
  // The refusal must come first: a session started for a name that can never be uploaded would
  // already have done work.
  EXPECT_FALSE(hasLine(lines, "*** Starting an upload session"));
}

TEST_F(UploadCommand, FilesThatFailEveryTryEndTheCommandWithTheFailureCount) {
  // Written before startDaemon() because the daemon takes its configuration at its start.
  writeModuleConfig(1);
  ASSERT_NE(startDaemon(), 0);
  put("bad/a.txt", "a");
  put("bad/b.txt", "b");
  // Only block uploads fail. Folders need no blocks, which is why the statistics below still count
  // one new folder beside the two failed files.
  server->Server().ForceStatus(pb::UPLOAD_BLOCK, pb::SERVER_ERROR);

  auto p = runMerged(upload({"-s", dir / "bad"}));
  auto lines = allLines(*p);
  EXPECT_EQ(p->Wait(), 1) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "*** Upload stats: 1 new dirs, 0 new files, 2 failures")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "upload finished with 2 failures"));
}

TEST_F(UploadCommand, OnATerminalTheStatusLineGoesToStandardErrorAndStandardOutputKeepsItsLines) {
  ASSERT_NE(startDaemon(), 0);
  put("tty/a.txt", std::string(3 * 1024 * 1024, 'a'));
  // A pseudo-terminal stands in for the user's: the command gets one end as its standard error,
  // and the test reads what was shown from the other.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::string shown;
  // Reads while the command runs, since a terminal nobody reads fills up and would block the
  // writer. The string belongs to this thread until the join, so it is checked only afterwards.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
  });

  ChildOptions o;
  // Only standard error is a terminal. Standard output remains a pipe, which is the mixed case
  // this test is about.
  o.stderrFd = terminal;
  auto p = run(upload({"-s", dir / "tty"}), o);
  auto lines = allLines(*p);
  EXPECT_EQ(p->Wait(), 0) << joined(lines);
  ::close(terminal);
  reader.join();  // the terminal's last holder has gone: the read ends
  ::close(master);

  EXPECT_NE(shown.find(" files, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" MiB/s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r"), std::string::npos);
  EXPECT_TRUE(hasLine(lines, "mode: dev"));
  EXPECT_TRUE(hasLine(lines, "logDir: "));
  EXPECT_TRUE(hasLine(lines, fmt::format("sources: [{}]", dir / "tty")));
  // The byte count is the one file's size: 3 * 1024 * 1024 = 3145728.
  EXPECT_TRUE(hasLine(lines, "*** Upload stats: 1 new dirs, 1 new files, 0 failures, 0 skipped, 3145728 bytes"));
  // The status line is redrawn with carriage returns, so a single one here would mean that it
  // leaked into standard output.
  EXPECT_EQ(joined(lines).find('\r'), std::string::npos);
}

TEST_F(UploadCommand, TheFirstInterruptCancelsTheSessionAndASecondDoesNothing) {
  ASSERT_NE(startDaemon(), 0);
  put("slow/big.bin", std::string(20 * 1024 * 1024, 'z'));
  // Ten blocks at 300 ms each leave time for the interrupt to arrive in the middle of the file.
  server->Server().Delay(pb::UPLOAD_BLOCK, 300ms);

  auto p = runMerged(upload({"-s", dir / "slow", "-n", "1"}));
  ASSERT_TRUE(p->WaitForLine("sources: [", 60s));
  // The sources line is printed before data flows, so the test also waits for a first block; the
  // interrupt then meets a transfer under way.
  ASSERT_TRUE(server->Server().WaitFor([&] { return server->Server().Received(pb::UPLOAD_BLOCK) > 0; }, 60s));
  p->Interrupt();
  auto cancel = p->WaitForLine("cancelling the session id=", 30s);
  ASSERT_TRUE(cancel) << cancel.error().message();
  // Taken at once, not once the file's blocks (10 of 2 MiB, 300 ms each) are all up.
  EXPECT_LT(server->Server().Received(pb::UPLOAD_BLOCK), 10u);
  EXPECT_NE(cancel->find("receiving interrupt signal, cancelling the session id="), std::string::npos);
  // Counts the characters after the last "=": the session id is five characters long.
  EXPECT_EQ(cancel->size() - cancel->rfind('=') - 1, 5u);
  p->Interrupt();
  auto rest = allLines(*p);
  // The process ended by itself, not by a signal, and cancelled once.
  EXPECT_NE(p->Wait(), -1);
  // The first cancel line was already taken by WaitForLine, so any such line in the rest would
  // come from the second interrupt.
  EXPECT_FALSE(hasLine(rest, "cancelling the session"));
}

TEST_F(UploadCommand, ExpireDeviceKeyExpiresThisMachinesKeyOnceAndThenIsRefused) {
  // Runs with port 0 and without a daemon: this command has to manage with the servers alone.
  auto first = runMerged(std::vector<std::string>{"expire-device-key", "-u", kUser} + flags(0));
  auto lines = allLines(*first);
  EXPECT_EQ(first->Wait(), 0) << joined(lines);

  std::optional<collserver::BackendExchange> expiry;
  // Looks for the successful expire request among those the backend recorded, because its headers
  // tell which device and key version the command used.
  for (const auto& e : server->Backend().Exchanges())
    if (e.method == "POST" && e.path.ends_with("/expire") && e.status == 200) expiry = e;
  ASSERT_TRUE(expiry);
  std::string device, version;
  for (const auto& [k, v] : expiry->headers) {
    if (k == "x-device-id") device = v;
    if (k == "x-device-key-version") version = v;
  }
  // The server's own key store is asked, so the test does not rely on the exit status alone.
  // std::stoull throws if the version header was missing.
  auto key = server->Server().Keys().DeviceKey(kUser, device, std::stoull(version));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->expired);

  // The same machine tries again with the key that has just expired, so the backend answers 401
  // and the command fails.
  auto second = runMerged(std::vector<std::string>{"expire-device-key", "-u", kUser} + flags(0));
  lines = allLines(*second);
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_TRUE(hasLine(lines, "force expire device key failed with status code 401")) << joined(lines);
}

// The daemon's migration-flag route as the command sees it: the form it is sent.
class MigrationRoute {
 public:
  MigrationRoute() {
    server_.Handle("PUT", "/local/sync/update/migrationF", [this](const net::HttpRequest& req) {
      std::lock_guard lock(mu_);
      // Only forms that parse are kept, in the order they arrive; the test relies on that order to
      // tell its two runs apart.
      if (auto form = net::ParseBodyForm(req)) forms_.push_back(form->values);
      return net::HttpResponse::Text(200, "OK");
    });
    EXPECT_TRUE(server_.Start());
  }
  // The server stops before the members are destroyed, since mu_ and forms_ go before server_ and
  // a running handler would still need them.
  ~MigrationRoute() { server_.Stop(); }
  std::uint16_t port() const { return server_.port(); }
  std::vector<net::FormValues> forms() const {
    std::lock_guard lock(mu_);
    return forms_;
  }

 private:
  net::HttpServer server_;
  // Mutable so that the const reader forms() can lock it.
  mutable std::mutex mu_;
  std::vector<net::FormValues> forms_;
};

TEST_F(UploadCommand, MigrationFlagClearsTheFlagByDefaultSetsItWhenDisabledAndKnowsOnlyLocalUsers) {
  MigrationRoute route;
  // Typed in capitals: the command must still find the local user, and the form is expected to
  // carry the address exactly as typed.
  const std::string typed = "UPLOADER@zembrix.test";
  auto byDefault = runMerged(std::vector<std::string>{"migration-flag", "-u", typed} + flags(route.port()));
  auto lines = allLines(*byDefault);
  EXPECT_EQ(byDefault->Wait(), 0) << joined(lines);
  auto disabled =
      runMerged(std::vector<std::string>{"migration-flag", "-u", typed, "--enable=false"} + flags(route.port()));
  lines = allLines(*disabled);
  EXPECT_EQ(disabled->Wait(), 0) << joined(lines);

  const auto forms = route.forms();
  ASSERT_EQ(forms.size(), 2u);
  // Gives a visible marker for a missing field, so a failure shows the difference between an
  // absent value and an empty one.
  auto field = [](const net::FormValues& form, const std::string& key) {
    for (const auto& [k, v] : form)
      if (k == key) return v;
    return std::string("<absent>");
  };
  EXPECT_EQ(field(forms[0], "uid"), typed);
  // The flag is the reverse of --enable: the default sends "false", and --enable=false sends
  // "true".
  EXPECT_EQ(field(forms[0], "flagValue"), "false");
  EXPECT_EQ(field(forms[1], "flagValue"), "true");

  auto unknown = runMerged(std::vector<std::string>{"migration-flag", "-u", "nobody@zembrix.test"} + flags(route.port()));
  lines = allLines(*unknown);
  EXPECT_EQ(unknown->Wait(), 1);
  EXPECT_TRUE(hasLine(lines, "user `nobody@zembrix.test` not found")) << joined(lines);
  // Still two forms: an unknown user is refused by the command itself, before the daemon is asked.
  EXPECT_EQ(route.forms().size(), 2u);
}

}  // namespace
}  // namespace zx
