#pragma once

// The commands of the executable, each registered on the root by its row of the command table.

#include <string>

#include "common/error.hpp"
#include "drive/cli/cmd/flags.hpp"

namespace CLI {
class App;
}

namespace zx::cmd {

// Runs the daemon; the root runs it too when no subcommand is named.
void runDaemon(const Invocation& inv);

void runVersion(const Invocation& inv);
void runStacktrace(const Invocation& inv);

// Commands with flags of their own add themselves to the root. A run that fails leaves its
// error in `outcome`, which the root reports with the command's usage once parsing ends.
void addUploadCommand(CLI::App& root, const Invocation& inv, Status& outcome);
void addMigrationFlagCommand(CLI::App& root, const Invocation& inv, Status& outcome);
void addExpireDeviceKeyCommand(CLI::App& root, const Invocation& inv, Status& outcome);
// clear-jobs and list-jobs.
void addJobCommands(CLI::App& root, const Invocation& inv, Status& outcome);
// find-node and list-local-nodes.
void addLocalNodeCommands(CLI::App& root, const Invocation& inv, Status& outcome);
void addDecodeCommand(CLI::App& root, const Invocation& inv, Status& outcome);
// dial and dial_stream_blocks.
void addDialCommands(CLI::App& root, const Invocation& inv, Status& outcome);
// convert-url and sync-on-dir.
void addURLCommands(CLI::App& root, const Invocation& inv, Status& outcome);
// list-remote-nodes and ls-url.
void addRemoteNodeCommands(CLI::App& root, const Invocation& inv, Status& outcome);
void addDoctorCommand(CLI::App& root, const Invocation& inv, Status& outcome);
void addLockInfoCommand(CLI::App& root, const Invocation& inv, Status& outcome);
void addPrintSyncTreeCommand(CLI::App& root, const Invocation& inv, Status& outcome);
void addMakeACLCommand(CLI::App& root, const Invocation& inv, Status& outcome);
void addRewrapCommand(CLI::App& root, const Invocation& inv, Status& outcome);
void addShareCommand(CLI::App& root, const Invocation& inv, Status& outcome);

}  // namespace zx::cmd
