#include "common/child_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/test_dir.hpp"
#include "common/test_process.hpp"
#include "common/test_wait.hpp"

namespace zx {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ReadsLinesAndRunsWhereAndWithWhatItIsTold) {
  testing::TestDir dir("child");
  auto p = ChildProcess::Start({"/bin/sh", "-c", "echo first; echo \"$ZX_CHILD_VAR $(pwd)\"; echo 'listening on x:1'; "
                                                  "exec sleep 30"},
                               ChildOptions{{"ZX_CHILD_VAR=set"}, dir.path()});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*(*p)->NextLine(10s), "first");
  EXPECT_EQ(*(*p)->NextLine(10s), "set " + dir.path());
  EXPECT_EQ(*(*p)->WaitForLine("listening on", 10s), "listening on x:1");
  auto none = (*p)->NextLine(50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ((*p)->Stop(), -1);  // ended by the signal
  EXPECT_EQ((*p)->Stop(), -1);  // and only once
}

TEST(ChildProcess, ExitStatusAndEndOfOutput) {
  auto p = ChildProcess::Start({"/bin/sh", "-c", "echo only; exit 3"});
  ASSERT_TRUE(p);
  auto missing = (*p)->WaitForLine("never", 10s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("output ended"), std::string::npos);
  EXPECT_EQ((*p)->Wait(), 3);
  EXPECT_FALSE(ChildProcess::Start({"/no/such/program"}));
}

TEST(ChildProcess, CommandsGoInOnStandardInputLineByLine) {
  ChildOptions o;
  o.pipeStdin = true;
  auto p = ChildProcess::Start({"/bin/sh", "-c", "while read -r line; do echo \"got $line\"; done; echo done"}, o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->WriteLine("one two"));
  EXPECT_EQ(*(*p)->NextLine(10s), "got one two");
  ASSERT_TRUE((*p)->WriteLine("three"));
  EXPECT_EQ(*(*p)->NextLine(10s), "got three");
  (*p)->Kill();
  EXPECT_FALSE((*p)->WriteLine("to nobody"));  // an error, not the end of this process
  auto plain = ChildProcess::Start({"/bin/true"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->WriteLine("x"));
}

TEST(ChildProcess, MergedErrorsAndTheInterrupt) {
  auto p = ChildProcess::Start(
      {"/bin/sh", "-c", "trap 'echo interrupted; exit 4' INT; echo to-err >&2; echo ready; while :; do sleep 0.05; done"},
      ChildOptions{{}, "", true});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE((*p)->WaitForLine("to-err", 10s));
  EXPECT_TRUE((*p)->WaitForLine("ready", 10s));
  (*p)->Interrupt();
  EXPECT_TRUE((*p)->WaitForLine("interrupted", 10s));
  EXPECT_EQ((*p)->Wait(), 4);
}

TEST(ChildProcess, InItsOwnGroupTheSignalsReachWhatItStarted) {
  ChildOptions o;
  o.ownProcessGroup = true;
  // A background child of a script ignores the interrupt (no job control), as a terminal's
  // background job does; killing the group still ends it.
  auto p = ChildProcess::Start({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, o);
  ASSERT_TRUE(p) << p.error().message();
  auto line = (*p)->NextLine(10s);
  ASSERT_TRUE(line);
  const int grandchild = std::stoi(*line);
  EXPECT_NE(::getpgid(grandchild), ::getpgid(0));
  (*p)->Kill();
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessRunning(grandchild); }, 10s));
}

TEST(ChildProcess, AWholeEnvironmentWithoutStreamsAndAKillWhileAnotherThreadWaits) {
  testing::TestDir dir("child-env");
  const std::string out = dir.path() + "/env.txt";
  ChildOptions o;
  o.env = {"ONLY=this", "OUT=" + out};
  o.envIsWhole = true;
  o.noStreams = true;
  // Its environment goes to a file; the line it prints goes nowhere.
  auto p = ChildProcess::Start(
      {"/bin/sh", "-c", "/usr/bin/env > \"$OUT.part\"; /bin/mv \"$OUT.part\" \"$OUT\"; echo printed; exec /bin/sleep 30"}, o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE((*p)->NextLine(10s));
  ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(out); }, 10s));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("ONLY=this\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("HOME="), std::string::npos) << all;

  std::thread waiter([&] { EXPECT_EQ((*p)->Wait(), -1); });
  (*p)->SendKill();
  waiter.join();
  EXPECT_EQ((*p)->pid(), -1);
  EXPECT_EQ((*p)->Wait(), -1);
}

// The process listing of the tests reads /proc while processes end: a read that fails after its
// open succeeded (an ended process's files answer so, as a folder does) gives no text, not a throw.
TEST(ChildProcess, TheProcessListingTakesAFailedReadAsAnEndedProcess) {
  EXPECT_EQ(testing::ReadProcFile("/proc/self"), "");
  EXPECT_EQ(testing::ReadProcFile("/proc/no-such-process/cmdline"), "");
  auto p = ChildProcess::Start({"/bin/sh", "-c", "while :; do sleep 0.1; done", "listed-by-its-command"});
  ASSERT_TRUE(p) << p.error().message();
  // A start returns while the program's image is still being loaded, its command line not yet
  // readable, and the shell's own forks carry its command line until they run theirs.
  const auto listed = [] { return testing::ProcessesWhoseCommandHolds("done listed-by-its-command"); };
  EXPECT_TRUE(testing::WaitFor([&] { return listed() == std::vector<pid_t>{(*p)->pid()}; }, 10s));
  (*p)->Kill();
  EXPECT_TRUE(testing::WaitFor([&] { return listed().empty(); }, 10s));
}

}  // namespace
}  // namespace zx
