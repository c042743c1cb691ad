#pragma once

// What the listening commands print of the daemon's push notifications and of a file's block
// stream, on standard output; each printer flushes, since a listener's output is read as it
// comes (often through a pipe).

namespace filesync_daemon {
class Notification;
class ACLNodeInfo;
class StreamBlockEvent;
}  // namespace filesync_daemon

namespace zx::cmd {

void printCloudEvents(const filesync_daemon::Notification& n);
void printOpenPathEvents(const filesync_daemon::Notification& n);
void printCloudLockEvents(const filesync_daemon::Notification& n);
void printNodeGrantEvents(const filesync_daemon::Notification* n);
void printACLNodeUnshareEvents(const filesync_daemon::Notification& n);
void printDeleteLinkEvents(const filesync_daemon::Notification& n);
// "aclNodeInfo: <nil>" for none.
void printACLNodeInfo(const filesync_daemon::ACLNodeInfo* info);
void printStreamBlockEvent(const filesync_daemon::StreamBlockEvent& e);

}  // namespace zx::cmd
