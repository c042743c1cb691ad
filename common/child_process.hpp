#pragma once

// A program run as a child process whose standard output is read line by line: how tests start
// the stand-ins and the system's own programs and learn the addresses they print.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zx {

struct ChildOptions {
  // "NAME=value" entries set in the child's environment on top of this process's.
  std::vector<std::string> env;
  // The child's working folder; this process's when empty.
  std::string workingDir;
  // Standard error goes into the same lines as standard output.
  bool mergeStderr = false;
  // Standard error goes to this descriptor instead (a pseudo-terminal, say) when set.
  int stderrFd = -1;
  // Standard input is a pipe that WriteLine feeds, for programs that read commands; otherwise
  // the child shares this process's.
  bool pipeStdin = false;
  // The child leads a process group of its own, as a terminal's foreground job does: Interrupt
  // and Kill then reach every process it started that stayed in the group.
  bool ownProcessGroup = false;
  // `env` is the child's whole environment, in its order, instead of additions.
  bool envIsWhole = false;
  // Standard input, output and error are all /dev/null (standard error stderrFd when that is
  // set): nothing is read from the program, and NextLine finds its output ended.
  bool noStreams = false;
};

class ChildProcess {
 public:
  // argv[0] is the program's path.
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv, ChildOptions options = {});
  // Kills a program that still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, without its line end; text after the last line end counts
  // as a line once the program closes its output. Fails when the output has ended or the time
  // runs out.
  Result<std::string> NextLine(std::chrono::milliseconds timeout);
  // Lines up to the first that contains `text`, which is returned.
  Result<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds timeout);
  // Writes the text and a line end to the program's standard input (started with pipeStdin).
  Status WriteLine(std::string_view line);
  // Closes the program's standard input (started with pipeStdin), so that it reads its end.
  void CloseStdin();

  // Asks the program to stop (SIGTERM) and waits for it: its exit status, or -1 when a signal
  // ended it.
  int Stop();
  // Sends the interrupt (SIGINT), as Ctrl+C in a terminal does; does not wait.
  void Interrupt();
  // Ends the program (and its group, with ownProcessGroup) at once, as a crash would.
  void Kill();
  // The same without waiting for the program: another thread may be in Wait meanwhile.
  void SendKill();
  // Waits for the program to end by itself, as Stop reports it; once it has ended, every call
  // reports the same.
  int Wait();
  // The program's process id while it runs (for reading its /proc entries); -1 once it ended.
  int pid() const { return pid_.load(); }

 private:
  ChildProcess() = default;

  // Sends the signal while the program is not yet reaped, so that a pid the system has given to
  // another process is never signalled.
  void signal(int sig);

  // Guards reaping against signalling: pid_ is -1 from the moment the program is reaped.
  std::mutex mu_;
  std::atomic<int> pid_{-1};
  int status_ = -1;
  bool group_ = false;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
  std::string name_;
};

}  // namespace zx
