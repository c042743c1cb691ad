// skyfold's sync-root, make-url and browse commands as programs, against a provider in dev mode
// over the daemon and the stand-ins; then the unregistration with the provider stopped.

#include <regex>

#include <gtest/gtest.h>

#include "platform/shell/shell_record.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"
#include "tests/provider/skyfold_world.hpp"

namespace zx::skyfold {
namespace skyfold_sync_root_commands_test {

using namespace zx::skyfold::skyfold_world;

// Runs skyfold's one-shot commands as separate processes and compares what they print with facts
// obtained another way: the registration records, the ids stored in the placeholder, the
// provider's HTTP answers and the recorded shell calls. A single test carries one root through its
// whole life, so its blocks depend on their order. The commands that need a provider come first;
// then it is stopped and the root unregistered, and it is started once more to rebuild the root
// for the second way of unregistering.
class SkyfoldSyncRootCommands : public SkyfoldWorld {
 protected:
  std::pair<int, std::string> Run(std::vector<std::string> args) { return RunSkyfold(std::move(args), onPort); }
  std::string Root() const { return SyncRoot(kDemoUser); }
  // This is not the opposite of InBothRegistries: a root left in just one of the two makes both
  // answer false, so a half-done unregistration is caught.
  bool InNeitherRegistry(const std::string& user) {
    for (const auto& r : platform::cfapi::LoadSyncRoots().value_or(std::vector<platform::cfapi::SyncRootRecord>{}))
      if (r.path == SyncRoot(user)) return false;
    for (const auto& r : StorageRoots())
      if (r.value("Path", "") == SyncRoot(user)) return false;
    return true;
  }
  // The provider brought up for the demo user, on a port of the test's own.
  void StartProvider() {
    // The port is read from the provider's output, which is why --stdout is passed.
    port = StartServingSkyfold({"--stdout", "--no-local-handler"});
    ASSERT_NE(port, 0);
    // The list holds the text of the old port and does not follow the variable, so it is built
    // again; otherwise Run would send the commands to the wrong port.
    onPort = {fmt::format("SKYFOLD_PORT={}", port)};
    ASSERT_TRUE(PlaceholderIn(kDemoUser, "report.txt"));
  }
  httptype::PlaceholderURL LinksOf(const std::string& path) {
    // Asks the running provider directly, giving the test a second source to hold against what
    // make-url prints. A failed call is recorded as a test failure and yields empty links, so
    // nothing tries to parse a missing reply.
    auto links = drivehttp::CallHTTPEndByte(Context(), {{"user_id", kDemoUser}, {"path", path}},
                                            fmt::format("http://127.0.0.1:{}", port),
                                            "/shellextension/placeholder/info/get");
    EXPECT_TRUE(links) << links.error().message();
    return links ? nlohmann::json::parse(*links).get<httptype::PlaceholderURL>() : httptype::PlaceholderURL{};
  }
  void Lock(const std::string& route, const cldapi::EntryInfoRequest& e) {
    // The lock is set at the daemon, past the provider, so make-url has to find out about a change
    // it had no part in. The route is /lock or /unlock, and both take the same three ids.
    auto done = drivehttp::CallHTTPEndByte(Context(),
                                           {{"uid", kDemoUser},
                                            {"collid", drivehttp::Base64URL(e.Info.CollUUID)},
                                            {"eid", drivehttp::Base64URL(e.Info.EntryUUID)}},
                                           daemonAddress, route);
    ASSERT_TRUE(done) << route << ": " << done.error().message();
  }

  std::uint16_t port = zx::net::testing::ClosedLoopbackPort();
  // Members are initialised in the order of their declaration, so this has to stay below port.
  std::vector<std::string> onPort = {fmt::format("SKYFOLD_PORT={}", port)};
};

TEST_F(SkyfoldSyncRootCommands, RootsAreListedInspectedAndUnregisteredAndPlaceholdersLinkedLockedAndBrowsed) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  // Stored before the provider starts, because StartProvider waits for exactly this file to appear
  // as a placeholder.
  ServerFile(kDemoUser, "report.txt", "the report's content");
  StartProvider();
  const std::string report = Root() + "\\report.txt";

  {  // one storage-provider root for the one user, with its fields
    auto [status, out] = Run({"sync-root", "list"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Number of winrt sync roots: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("SyncRoot 0:\n"), std::string::npos) << out;
    // The exclamation mark and user id are the end of the root's id line; what stands before them
    // is left unchecked.
    EXPECT_NE(out.find("!" + kDemoUser + "\n  Path: " + Root() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  DisplayNameResource: Zembrix-" + kDemoUser + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Context: " + kDemoUser + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("SyncRoot 1:"), std::string::npos) << out;
  }
  {  // the root's standard information, registered with the user id as its identity
    auto [status, out] = Run({"sync-root", "info", "-p", Root(), "-u", kDemoUser});
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(countOf(out, "syncRootInfo="), 1u) << out;
    EXPECT_NE(out.find("CF_SYNC_ROOT_STANDARD_INFO{SyncRootFileID: "), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("ProviderName: Zembrix, ProviderVersion: 2.0.0.0, SyncRootIdentityLength: {}, "
                                   "SyncRootIdentity: {}}}",
                                   kDemoUser.size(), kDemoUser)),
              std::string::npos)
        << out;
    // The path is right and only the user differs, so the refusal comes from comparing the
    // identity and not from a missing root.
    auto [other, otherOut] = Run({"sync-root", "info", "-p", Root(), "-u", "ann@zembrix.test"});
    EXPECT_EQ(other, 1);
    EXPECT_NE(otherOut.find("CLI: failed to get sync root info"), std::string::npos) << otherOut;
  }

  const auto entry = placeholder::EntryInfoFromPath(report);
  ASSERT_TRUE(entry);
  // The expected address is put together from the placeholder's own ids, independently of the
  // provider. The @ of the user id must appear percent-encoded, as %40.
  const std::string page = fmt::format("{}/drive/{}/{}/{}/f?user_id=demo%40zembrix.test", kWebApp,
                                       uuid::format(entry->Info.CollUUID), uuid::format(entry->Info.ParentUUID),
                                       uuid::format(entry->Info.EntryUUID));
  // The block runs on without a gap into the status line, so a caller appends the expected status
  // and checks heading, links and lock state as one piece of text.
  auto urlBlock = [&](const httptype::PlaceholderURL& links) {
    return fmt::format(
        "\n=== Placeholder URLs ===\nFSType:  FILE\nView URL:      {}\nShare URL:     \nCopy Link URL: {}\n\n"
        "=== Lock State ===\n",
        links.ViewURL, links.CopyLinkURL);
  };
  {  // unlocked, then locked through the daemon
    auto links = LinksOf(report);
    EXPECT_EQ(links.ViewURL, page);
    auto [status, out] = Run({"make-url", "-f", report, "-u", kDemoUser, "-m", "dev"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(urlBlock(links) + "Status: UNLOCKED\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Locked by"), std::string::npos) << out;

    Lock("/lock", *entry);
    // The links fetched before the lock are used again here, which also checks that locking leaves
    // the addresses unchanged.
    auto [locked, lockedOut] = Run({"make-url", "-f", report, "-u", kDemoUser, "-m", "dev"});
    ASSERT_EQ(locked, 0) << lockedOut;
    EXPECT_NE(lockedOut.find(urlBlock(links) + "Status: LOCKED\nLocked by: " + kDemoUser + "\n"), std::string::npos)
        << lockedOut;
    // Released so that the stages below meet the file unlocked.
    Lock("/unlock", *entry);

    auto [qa, qaOut] = Run({"make-url", "-f", report, "-u", kDemoUser, "-m", "qa"});
    EXPECT_EQ(qa, 1);
    EXPECT_NE(qaOut.find("Error: failed to get skyfold port: invalid zx mode: qa."), std::string::npos) << qaOut;
    auto [missing, missingOut] = Run({"make-url", "-f", Root() + "\\gone.txt", "-u", kDemoUser, "-m", "dev"});
    EXPECT_EQ(missing, 1);
    EXPECT_NE(missingOut.find("Error: failed to get placeholder info for " + Root() + "\\gone.txt: "),
              std::string::npos)
        << missingOut;
  }
  {  // browse: the provider has the shell open the file's page
    // Emptied first, so that the calls read back below are those made since this point.
    platform::shell::testing::ClearShellRecord();
    auto [status, out] = Run({"browse", "-p", report, "-u", kDemoUser, "-m", "dev"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("CLI: browsing path"), std::string::npos) << out;
    std::vector<std::string> opened;
    for (const auto& call : platform::shell::testing::RecordedShellCalls())
      if (call.call == "ShellExecuteW") opened.push_back(call.item);
    // Comparing whole lists demands exactly one opening: none, two or another address would fail.
    EXPECT_EQ(opened, std::vector<std::string>{page});
    auto [stranger, strangerOut] = Run({"browse", "-p", report, "-u", "ann@zembrix.test", "-m", "dev"});
    EXPECT_EQ(stranger, 1);
    EXPECT_NE(strangerOut.find("HTTP call failed"), std::string::npos) << strangerOut;
  }

  // The unregistration is tested with no provider running, so the command has to do the work by
  // itself.
  ASSERT_EQ(skyfold->Stop(), 0);
  {  // with only the user id: the default root, in step with the server, goes with both registrations
    ASSERT_TRUE(InBothRegistries(kDemoUser));
    // No path is given, so the command must arrive at the root from the user id and the sync
    // directory in its environment.
    auto [status, out] = Run({"sync-root", "unregister", "-u", kDemoUser});
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(InNeitherRegistry(kDemoUser));
    EXPECT_FALSE(stdfs::exists(volumeC + "/sync/Zembrix-" + kDemoUser)) << out;
    for (const auto& e : stdfs::directory_iterator(volumeC + "/sync"))
      EXPECT_EQ(e.path().filename().string().find("_archived_"), std::string::npos) << e.path();
  }

  // The root is gone by now; this start registers it and fills it again. The port is a new one,
  // which StartProvider puts into onPort.
  StartProvider();
  ASSERT_EQ(skyfold->Stop(), 0);
  {  // a file that never reached the server keeps the folder under its archive name
    ASSERT_TRUE(InBothRegistries(kDemoUser));
    // Written while the provider is stopped, so nothing can have sent it to the server before the
    // command looks.
    ASSERT_TRUE(platform::fs::WriteFile(Root() + "\\never sent.txt", "only here"));
    auto [status, out] = Run({"sync-root", "unregister", "-u", kDemoUser, "-p", "C:\\sync\\.\\Zembrix-" + kDemoUser});
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(InNeitherRegistry(kDemoUser));
    EXPECT_FALSE(stdfs::exists(volumeC + "/sync/Zembrix-" + kDemoUser));
    std::vector<stdfs::path> archived;
    for (const auto& e : stdfs::directory_iterator(volumeC + "/sync")) archived.push_back(e.path());
    // The archive must be the only entry left, so the root was renamed and not copied beside
    // itself.
    ASSERT_EQ(archived.size(), 1u) << out;
    const std::regex name("Zembrix-" + std::regex_replace(kDemoUser, std::regex("\\."), "\\.") +
                          "_archived_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}");
    EXPECT_TRUE(std::regex_match(archived[0].filename().string(), name)) << archived[0];
    EXPECT_EQ(readFile(archived[0] / "never sent.txt"), "only here");
  }
}

}  // namespace skyfold_sync_root_commands_test
}  // namespace zx::skyfold
