// scripts/stack as a person runs it: started in a fresh folder on free ports with the programs
// of this build folder, every line it prints run as printed, then stopped, leaving no process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>

#include "common/child_process.hpp"
#include "common/test_dir.hpp"
#include "common/test_process.hpp"
#include "common/test_wait.hpp"

namespace zx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSource = ZX_SOURCE_DIR;

// The stack runs the programs of the build folder that runs these tests. Its build step finds
// that folder up to date (ctest runs after the build), and two stacks take turns at it.
std::vector<std::string> stackEnv(std::vector<std::string> more = {}) {
  more.push_back("ZX_STACK_BUILD=" ZX_BUILD_DIR);
  return more;
}

struct Ran {
  int status = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// A line of shell text run by bash from the source tree, as pasted into a terminal.
Ran bash(const std::string& script, std::vector<std::string> env = {}) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors(std::tmpfile(), &std::fclose);
  if (!errors) return {-1, "", "tmpfile failed"};
  ChildOptions options{stackEnv(std::move(env)), kSource};
  options.stderrFd = ::fileno(errors.get());
  auto p = ChildProcess::Start({"/bin/bash", "-c", script}, options);
  if (!p) return {-1, "", p.error().message()};
  Ran run;
  const auto deadline = std::chrono::steady_clock::now() + 280s;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = (*p)->NextLine(std::max(left, 1ms));
    if (!line) break;
    run.output += *line + "\n";
  }
  if (const auto now = std::chrono::steady_clock::now(); now < deadline) {
    run.status = testing::WaitWithin(**p, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  } else {
    (*p)->Kill();
    run.errors = "(still running after its deadline: killed)\n";
  }
  std::rewind(errors.get());
  for (int c; (c = std::fgetc(errors.get())) != EOF;) run.errors += static_cast<char>(c);
  return run;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of the text that hold `word`.
std::string linesHolding(const std::string& text, const std::string& word) {
  std::string out;
  for (const auto& l : linesOf(text))
    if (l.find(word) != std::string::npos) out += l + "\n";
  return out;
}

// The commands the banner offers: every indented line after "Try:".
std::vector<std::string> printedCommands(const std::string& output) {
  std::vector<std::string> commands;
  bool after = false;
  for (const auto& l : linesOf(output)) {
    if (l == "Try:") after = true;
    if (after && l.starts_with("  ")) commands.push_back(l.substr(2));
  }
  return commands;
}

// The value of one line of the banner: what follows `label`, up to the next blank.
std::string bannerValue(const std::string& output, const std::string& label) {
  for (const auto& l : linesOf(output)) {
    auto at = l.find(label);
    if (at == std::string::npos) continue;
    auto value = l.substr(at + label.size());
    value.erase(0, value.find_first_not_of(' '));
    return value.substr(0, value.find(' '));
  }
  return {};
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 gen(77);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A stack's folder; whatever a failed test left running in it is stopped at the end.
struct StackDir {
  testing::TestDir dir{"stack"};
  const std::string path = fs::canonical(dir.path()).string();
  ~StackDir() { bash("scripts/stack stop " + path); }
  std::vector<pid_t> left() const { return testing::ProcessesWhoseCommandHolds(path + "/"); }
  std::vector<pid_t> recorded() const {
    std::vector<pid_t> pids;
    std::ifstream in(path + "/pids");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
};

// The server's nodes as the command line lists them: kind, place, id, parent and version.
std::string serverNodes(const std::string& setup) {
  std::string nodes;
  for (const auto& l : linesOf(bash(setup + "\nZembrix_Client list-remote-nodes -u \"$ZX_USER\" $ZX_FLAGS 2>/dev/null").output))
    if (l.starts_with("FILE ") || l.starts_with("DIR ")) nodes += l + "\n";
  return nodes;
}

// Whom a banner was printed for: the stack's first user, and whether local sync keeps a folder.
struct Printed {
  std::string user = "demo@zembrix.test";
  bool localSync = true;
};

// Every line the banner prints to paste, run once as printed, in order, each checked for what
// it shows; `setup` becomes the banner's shell set-up line.
void runEveryPrintedLine(const std::string& banner, const StackDir& stack, std::string& setup,
                         const Printed& printed = {}) {
  const std::string syncDir = stack.path + "/root/Zembrix-" + printed.user;
  const std::string syncRoot = stack.path + "/c/sync/Zembrix-" + printed.user;
  auto inShell = [&](const std::string& line) { return bash(setup + "\n" + line); };
  struct Check {
    std::string start;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Check> checks = {
      {"curl http://", [&](const std::string& l) { EXPECT_EQ(bash(l).output, "pong\n"); }},
      {"curl -X PUT", [&](const std::string& l) { EXPECT_EQ(bash(l).output, "OK\n"); }},
      {"curl -X OPTIONS",
       [&](const std::string& l) {
         const auto out = bash(l).output;
         EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
         EXPECT_NE(out.find("Access-Control-Allow-Origin: http://127.0.0.1:2003"), std::string::npos) << out;
       }},
      {"curl -i -H \"Host: evil.test\"",
       [&](const std::string& l) { EXPECT_NE(bash(l).output.find("HTTP/1.1 403"), std::string::npos); }},
      {"cd " + stack.path + " && source ./env",
       [&](const std::string& l) {
         setup = l;
         const auto named = inShell("echo \"$ZX_SYNC_DIR|$ZX_SYNC_DIR2|$HOME\"").output;
         const std::string folders =
             printed.localSync ? syncDir + "|" + stack.path + "/root/Zembrix-second@zembrix.test" : "|";
         EXPECT_EQ(named, folders + "|" + stack.path + "/home\n");
       }},
      {"Zembrix_Client stacktrace",
       [&](const std::string& l) {
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.output << run.errors;
         EXPECT_NE(run.output.find("filesync_stacktrace_"), std::string::npos) << run.output;
       }},
      {"curl -s \"$ZX_REGISTRY/admin/requests\"",
       [&](const std::string& l) {
         // The update service's first check came before the banner; the archive it left is
         // fetched once, whatever the checks since.
         const auto out = inShell(l).output;
         EXPECT_NE(out.find("\"/packages/app\""), std::string::npos) << out;
         std::size_t fetched = 0;
         for (auto at = out.find("/blobs/app-1.5.0.tar.gz"); at != std::string::npos;
              at = out.find("/blobs/app-1.5.0.tar.gz", at + 1))
           ++fetched;
         EXPECT_EQ(fetched, 1u) << out;
       }},
      {"cfdriver roots",
       [&](const std::string& l) {
         // The provider registered each user's sync root under C:\sync and connected it.
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.errors;
         for (const std::string& u : {printed.user, std::string("second@zembrix.test")}) {
           EXPECT_NE(run.output.find("C:\\sync\\Zembrix-" + u + "\tZembrix\t2.0.0.0\t" + u + "\n"), std::string::npos)
               << run.output;
           EXPECT_TRUE(fs::is_directory(stack.path + "/c/sync/Zembrix-" + u));
           EXPECT_NE(readFile(stack.path + "/localappdata/Zembrix/drive/logs/Skyfold_dev_" + u + ".json")
                         .find("[CfApi] Connected sync root"),
                     std::string::npos)
               << u;
         }
       }},
      {"skyfold version && skyfold rescan -u ",
       [&](const std::string& l) {
         // The running provider, on the port the env file names, rescans the user's root and
         // answers when it is done.
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.output << run.errors;
         EXPECT_TRUE(run.output.starts_with("Version:    2.2.0\nCommit:     ")) << run.output;
         EXPECT_NE(run.output.find("rescan completed"), std::string::npos) << run.output;
       }},
      {"updater packages check app",
       [&](const std::string& l) {
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.errors;
         EXPECT_TRUE(run.output.starts_with(
             "Ok(PackageInfo { name: \"app\", version: Version { major: 1, minor: 5, patch: 0 }"))
             << run.output;
       }},
      {"echo \"put into the folder\"",
       [&](const std::string& l) {
         EXPECT_EQ(inShell(l).status, 0);
         EXPECT_EQ(readFile(syncDir + "/from-folder.txt"), "put into the folder\n");
       }},
      {"timeout 60 bash -c 'until Zembrix_Client list-remote-nodes",
       [&](const std::string& l) {
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.output << run.errors;
         EXPECT_NE(run.output.find("defaultCollection\\from-folder.txt"), std::string::npos) << run.output;
       }},
      {"echo \"uploaded from the command line\" >upload.txt && Zembrix_Client upload",
       [&](const std::string& l) {
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.output << run.errors;
       }},
      {"timeout 60 bash -c 'until cat \"$ZX_SYNC_DIR/upload.txt\"",
       [&](const std::string& l) {
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.errors;
         EXPECT_EQ(run.output, "uploaded from the command line\n");
       }},
      {"timeout 60 bash -c 'until [ -e \"$ZX_SYNC_ROOT/upload.txt\" ]",
       [&](const std::string& l) {
         // The provider's placeholder, filled from the server as it is read.
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.errors;
         EXPECT_EQ(run.output, "uploaded from the command line\n");
       }},
      {"cfdriver mv ",
       [&](const std::string& l) {
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.output << run.errors;
       }},
      {"cfdriver rm ",
       [&](const std::string& l) {
         const auto run = inShell(l);
         EXPECT_EQ(run.status, 0) << run.output << run.errors;
       }},
  };
  const auto commands = printedCommands(banner);
  ASSERT_FALSE(commands.empty()) << banner;
  for (const auto& line : commands) {
    const auto check = std::find_if(checks.begin(), checks.end(), [&](const Check& c) { return line.starts_with(c.start); });
    if (check == checks.end()) {
      ADD_FAILURE() << "a printed line that no check runs: " << line;
      continue;
    }
    SCOPED_TRACE(line);
    check->run(line);
  }
  ASSERT_FALSE(setup.empty());
  // The rename and the delete reached the server, and from there the synced folder; the provider's
  // root keeps neither name.
  std::string nodes;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        nodes = serverNodes(setup);
        return (!printed.localSync || nodes.find("from-folder.txt") != std::string::npos) &&
               nodes.find("upload.txt") == std::string::npos && nodes.find("renamed.txt") == std::string::npos;
      },
      90s))
      << nodes;
  for (const auto& folder : printed.localSync ? std::vector{syncDir, syncRoot} : std::vector{syncRoot})
    EXPECT_TRUE(testing::WaitFor(
        [&] { return !fs::exists(folder + "/upload.txt") && !fs::exists(folder + "/renamed.txt"); }, 90s))
        << folder;
}

TEST(Stack, EveryPrintedLineWorksOnceAsPastedAndARestartComesBackWithTheServersFilesAndIds) {
  StackDir stack;
  const Ran started = bash("scripts/stack start " + stack.path);
  ASSERT_EQ(started.status, 0) << started.output << started.errors;
  const std::string daemon = bannerValue(started.output, "drive client daemon");
  const std::string syncDir = stack.path + "/root/Zembrix-demo@zembrix.test";
  ASSERT_TRUE(daemon.starts_with("http://127.0.0.1:")) << started.output;
  // Both users' folders exist once the banner is out, and the banner names them.
  EXPECT_EQ(bannerValue(started.output, "synced folders"), syncDir) << started.output;
  EXPECT_TRUE(fs::is_directory(syncDir));
  EXPECT_TRUE(fs::is_directory(stack.path + "/root/Zembrix-second@zembrix.test"));
  // The seven programs it recorded (the update service with the driver's process that waits for
  // it) and the navigation listener the provider started beside itself are what runs in the
  // folder (so the check after the stop sees them while they run).
  std::vector<pid_t> listener;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return (listener = testing::ProcessesWhoseCommandHolds(stack.path + "/bin/navwatch")).size() == 1; }, 60s))
      << "the provider starts the listener from its own folder; what it logged of it:\n"
      << linesHolding(readFile(stack.path + "/localappdata/Zembrix/drive/logs/Skyfold_dev.json"), "navwatch");
  auto pids = stack.recorded(), running = stack.left();
  pids.insert(pids.end(), listener.begin(), listener.end());
  std::sort(pids.begin(), pids.end());
  std::sort(running.begin(), running.end());
  EXPECT_EQ(pids.size(), 8u);
  EXPECT_EQ(pids, running);
  // The lines about what runs say so, and are no lines to paste.
  EXPECT_NE(started.output.find("What runs there (started already: nothing to type):"), std::string::npos);
  EXPECT_NE(started.output.find("cloud-files provider   running (pid "), std::string::npos) << started.output;
  EXPECT_NE(started.output.find("update service         running as the Windows service (pid "), std::string::npos);
  for (const auto& l : printedCommands(started.output)) EXPECT_EQ(l.find("run --daemonize"), std::string::npos) << l;

  // The provider's development addresses name this daemon and the origin it admits.
  const Ran provider = bash("cd " + stack.path + " && source ./env && echo \"$DRIVE_DAEMON_ADDRESS|$LOCAL_WEBAPP_ADDRESS\" && "
                            "curl -s -X PUT -G --data-urlencode \"uid=$ZX_USER\" \"$DRIVE_DAEMON_ADDRESS/test/user/ready\"");
  EXPECT_EQ(provider.output, daemon + "|http://127.0.0.1:2003\nOK\n") << provider.errors;
  const Ran providerEnv = bash("cd " + stack.path + " && source ./env && echo \"$ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR|"
                               "$ZX_WINDOWS_STATE_DIR\" && command -v skyfold");
  EXPECT_EQ(providerEnv.output, "C:\\sync|" + stack.path + "/windows\n" ZX_BUILD_DIR "/provider/skyfold\n")
      << providerEnv.errors;
  // The roots carry the icons of the library the provider found beside itself.
  EXPECT_NE(readFile(stack.path + "/windows/winrt/storage_provider.json").find(stack.path + "/bin/zxicons.dll,-101"),
            std::string::npos);
  // The update service logs under the folder what it did and did not do.
  const auto updaterLog = bannerValue(started.output, "its log is");
  EXPECT_TRUE(updaterLog.starts_with(stack.path + "/")) << started.output;
  EXPECT_NE(readFile(updaterLog).find("Skipping upgrade. No logged in user for active console session 1"),
            std::string::npos);

  const auto apiDescription = bannerValue(started.output, "API description");
  EXPECT_EQ(bash("curl -s -L -o /dev/null -w '%{http_code}' " + apiDescription).output, "200\n");
  // The provider's pages, at the address printed, and its own address leads there.
  const auto pages = bannerValue(started.output, "provider's pages");
  ASSERT_TRUE(pages.ends_with("/telemetry")) << started.output;
  EXPECT_NE(bash("curl -s " + pages).output.find("<title>Telemetry</title>"), std::string::npos);
  const auto home = pages.substr(0, pages.size() - std::string("telemetry").size());
  EXPECT_EQ(bash("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + home).output, "302 " + pages + "\n");

  std::string setup;
  runEveryPrintedLine(started.output, stack, setup);

  // A file of several blocks uploaded the same way arrives whole.
  const std::string blob = randomBytes(5 * 1024 * 1024 + 17);
  std::ofstream(stack.path + "/blob.bin", std::ios::binary) << blob;
  const auto uploaded = bash(setup + "\nZembrix_Client upload -u \"$ZX_USER\" -s blob.bin $ZX_FLAGS");
  EXPECT_EQ(uploaded.status, 0) << uploaded.output << uploaded.errors;
  EXPECT_TRUE(testing::WaitFor([&] { return readFile(syncDir + "/blob.bin") == blob; }, 90s));
  std::string nodes;
  EXPECT_TRUE(testing::WaitFor([&] { return (nodes = serverNodes(setup)).find("blob.bin") != std::string::npos; }, 90s));
  // A file kept on this device stays so.
  const std::string pinned = "\"$ZX_SYNC_ROOT/from-folder.txt\"";
  EXPECT_EQ(bash(setup + "\ncfdriver pin " + pinned).status, 0);

  // The banner's way to stop it, as printed.
  const auto stopLine = started.output.substr(started.output.rfind("stop it with: ") + 14);
  const Ran stopped = bash(stopLine.substr(0, stopLine.find('\n')));
  EXPECT_EQ(stopped.status, 0) << stopped.output << stopped.errors;
  EXPECT_EQ(stopped.output, "stack: stopped\n");
  EXPECT_EQ(stack.left(), std::vector<pid_t>{});
  EXPECT_NE(readFile(stack.path + "/localappdata/Zembrix/drive/logs/Skyfold_dev_demo@zembrix.test.json")
                .find("[Start] User shutdown complete"),
            std::string::npos);

  // Started again in the folder: the server comes back with the same nodes, ids and files, the
  // roots are the same roots, nothing is moved aside, and every line works as before.
  const Ran again = bash("scripts/stack start " + stack.path);
  ASSERT_EQ(again.status, 0) << again.output << again.errors;
  const std::string setupAgain = "cd " + stack.path + " && source ./env";
  EXPECT_EQ(serverNodes(setupAgain), nodes);
  for (const auto& root : {stack.path + "/c/sync", stack.path + "/root"})
    for (const auto& e : fs::directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find("_archived_"), std::string::npos) << e.path();
  EXPECT_EQ(readFile(syncDir + "/blob.bin"), blob);
  const auto state = bash(setupAgain + "\ncfdriver state " + pinned).output;
  EXPECT_NE(state.find("pin: 1\n"), std::string::npos) << state;
  std::string setupSecond;
  runEveryPrintedLine(again.output, stack, setupSecond);
  const Ran stoppedAgain = bash("scripts/stack stop " + stack.path);
  EXPECT_EQ(stoppedAgain.output, "stack: stopped\n") << stoppedAgain.errors;
  EXPECT_EQ(stack.left(), std::vector<pid_t>{});
}

TEST(Stack, TheReadmesMainCommandStaysInTheForegroundUntilCtrlC) {
  // The command exactly as the README prints it.
  std::ifstream readme(kSource + "/README.md");
  std::string command;
  for (std::string l; std::getline(readme, l);)
    if (l.starts_with("    ") && l.find("scripts/stack") != std::string::npos) command = l.substr(4);
  ASSERT_EQ(command, "scripts/setup && scripts/stack");

  StackDir stack;
  ChildOptions o{stackEnv({"ZX_STACK_DIR=" + stack.path}), kSource, true};
  o.ownProcessGroup = true;
  auto p = ChildProcess::Start({"/bin/bash", "-c", command}, o);
  ASSERT_TRUE(p) << p.error().message();
  auto up = (*p)->WaitForLine("Ctrl+C stops everything", 280s);
  ASSERT_TRUE(up) << up.error().message();
  const auto ready = bash("cd " + stack.path + " && source ./env && for u in \"$ZX_USER\" \"$ZX_USER2\"; do "
                          "curl -s -X PUT -G --data-urlencode \"uid=$u\" \"http://127.0.0.1:$ZX_PORT/test/user/ready\"; "
                          "echo; done; test -d \"$ZX_SYNC_DIR2\" && echo synced");
  EXPECT_EQ(ready.output, "OK\nOK\nsynced\n");

  // Ctrl+C reaches the whole foreground job, as a terminal sends it, and the stop says nothing
  // of the programs that end while it looks at them.
  (*p)->Interrupt();
  std::string said;
  while (said.find("stack: stopped") == std::string::npos) {
    auto line = (*p)->NextLine(60s);
    if (!line) break;
    said += *line + "\n";
  }
  EXPECT_NE(said.find("stack: stopped"), std::string::npos) << said;
  EXPECT_EQ(said.find("/proc/"), std::string::npos) << said;
  EXPECT_EQ(testing::WaitWithin(**p, 60s), 130);
  EXPECT_EQ(stack.left(), std::vector<pid_t>{});
}

// With a demo user whose id is not ASCII, which the readiness checks carry encoded.
TEST(Stack, WithoutLocalSyncNoFolderIsKeptOrNamedEveryPrintedLineWorksAndAStopFromAnotherShellEndsIt) {
  StackDir stack;
  const std::vector<std::string> env = stackEnv({"ZX_STACK_DIR=" + stack.path, "ZX_STACK_USER=Été@zembrix.test"});
  ChildOptions o{env, kSource};
  o.ownProcessGroup = true;
  auto p = ChildProcess::Start({"/bin/bash", "-c", "scripts/stack --no-localsync"}, o);
  ASSERT_TRUE(p) << p.error().message();
  std::string banner;
  while (banner.find("Ctrl+C stops everything") == std::string::npos) {
    auto line = (*p)->NextLine(280s);
    ASSERT_TRUE(line) << banner;
    banner += *line + "\n";
  }
  EXPECT_NE(banner.find("local sync off"), std::string::npos) << banner;
  EXPECT_EQ(banner.find("ZX_SYNC_DIR"), std::string::npos) << banner;
  EXPECT_EQ(readFile(stack.path + "/env").find("ZX_SYNC_DIR"), std::string::npos);
  // The backend's test routes are at hand from the env file.
  const auto backend = bash("cd " + stack.path + " && source ./env && curl -s -o /dev/null -w '%{http_code}' -X PUT "
                            "\"$ZX_BACKEND/test/users/$ZX_USER2/global_sync?sync=true\"");
  EXPECT_EQ(backend.output, "200\n");
  // The users are up all the same, the first under its own name.
  std::size_t readyLines = 0;
  for (const auto& line : printedCommands(banner)) {
    if (line.starts_with("curl -X PUT")) {
      ++readyLines;
      EXPECT_NE(line.find("uid=Été@zembrix.test"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(readyLines, 1u) << banner;
  EXPECT_TRUE(fs::is_directory(stack.path + "/c/sync/Zembrix-Été@zembrix.test"));
  EXPECT_FALSE(fs::exists(stack.path + "/root/Zembrix-Été@zembrix.test"));
  // Every line it prints works as pasted: what the command line uploads reaches the provider's
  // root alone, and is read, renamed and deleted there.
  std::string setup;
  runEveryPrintedLine(banner, stack, setup, {"Été@zembrix.test", false});

  const Ran stopped = bash("scripts/stack stop", env);
  EXPECT_EQ(stopped.output, "stack: stopped\n") << stopped.errors;
  EXPECT_TRUE((*p)->WaitForLine("stack: stopped", 60s));
  EXPECT_EQ(testing::WaitWithin(**p, 60s), 0);
  EXPECT_EQ(stack.left(), std::vector<pid_t>{});
}

TEST(Stack, AStartThatGivesUpAndAStopEndOnlyWhatTheStackStarted) {
  StackDir stack;
  // A record left from an earlier start whose pid now belongs to another program, which runs
  // until the test ends it (a start that gives up takes over a minute in a sanitizer build).
  auto other = ChildProcess::Start({"/bin/sh", "-c", "echo $$; exec sleep infinity"});
  ASSERT_TRUE(other);
  const auto otherPid = (*other)->NextLine(10s);
  ASSERT_TRUE(otherPid);
  std::ofstream(stack.path + "/pids") << *otherPid << "\n";

  // Users that cannot come up within no time at all: the start says so and stops what it started.
  // (--localsync, the former switch, is still taken.)
  const Ran started = bash("scripts/stack start --localsync " + stack.path, {"ZX_STACK_TIMEOUT=0"});
  EXPECT_EQ(started.status, 1) << started.output << started.errors;
  EXPECT_NE(started.errors.find("stack: demo@zembrix.test did not come up within 0s"), std::string::npos)
      << started.errors;
  EXPECT_NE(started.errors.find("the daemon's last error for demo@zembrix.test"), std::string::npos);
  EXPECT_EQ(stack.left(), std::vector<pid_t>{});
  EXPECT_FALSE(fs::exists(stack.path + "/pids"));
  EXPECT_TRUE(testing::ProcessRunning(std::stoi(*otherPid)));
}

}  // namespace
}  // namespace zx
