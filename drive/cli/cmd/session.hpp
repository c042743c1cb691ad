#pragma once

// The set-up that the longer session commands (share, make-acl, rewrap, upload) share: the two
// start-up lines, a command log of their own beside the daemon's logs, cancellation of the
// session by the interrupt or termination signal, and the session id that tags their messages.

#include <chrono>
#include <string>

#include "common/context.hpp"

namespace zx::cmd {

struct Flags;

// "zxdrivecli_<mode>_<operation>_<YYYY-MM-DD>.json", the local date of `day`.
std::string commandLogFileName(const std::string& mode, const std::string& operation,
                               std::chrono::system_clock::time_point day);

// The process's records go to the command log in `logDir` as JSON (and to standard output too
// with `toStdout`); debug records are kept in "dev" or with `verbose`.
void initLog(const std::string& mode, const std::string& logDir, const std::string& operation, bool verbose = false,
             bool toStdout = false);

// "mode: <mode>" and "logDir: <logDir>" on standard output.
void printStartLines(const std::string& mode, const std::string& logDir);

struct commandSession {
  Cancellable cancelCtx;
  std::string id;  // 5 lower-case hex digits
};

// The command log, the signal task and the session id. The first SIGINT or SIGTERM prints and
// logs "receiving <signal> signal, cancelling the session id=<id>" and cancels the session's
// context; later ones are ignored and no longer end the process.
commandSession startSession(const Flags& flags, const std::string& operation, const std::string& userID,
                            bool verbose = false);

}  // namespace zx::cmd
