/*
 * Turns the daemon's protobuf events into "label: value" text on standard output, one block per
 * event, in the order the message holds them. Binary ids pass through one checked conversion to
 * UUID text, and a bad one ends the process instead of being skipped. Lists, booleans, enum values
 * and versions go through small text helpers, so they read alike in the printers that use them.
 * The open-path printer differs: its rows go through a column aligner, and its headings go to the
 * log. The event printers flush once at their end, after the last event.
 */
#include "drive/cli/cmd/notification_printers.hpp"

#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "drive/cli/cmd/output.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/async_job.pb.h"
#include "proto/stream_block.pb.h"

namespace zx::cmd {
namespace {

namespace fd = ::filesync_daemon;

// An id's bytes as UUID text; anything but 16 bytes ends the process with the record given.
std::string uuidOrFatal(const std::string& bytes, std::string_view fatalText = {}) {
  auto uuid = collection::ByteToUUID(bytes);
  if (uuid) return *uuid;
  // Without a context text the conversion's own message is the whole record; with one, the next
  // line prefixes it, as in "failed to parse collUUID: " and then the message.
  if (fatalText.empty()) logging::Entry().Fatal(uuid.error().message());
  logging::Entry().Fatal(fmt::format("{}: {}", fatalText, uuid.error().message()));
}

// Two elements "a" and "b" give "[a b]" and no elements give "[]". The separator is put before
// each element but the first, so none trails.
template <class List>
std::string listText(const List& items) {
  std::string out = "[";
  for (int i = 0; i < items.size(); ++i) out += (i ? " " : "") + items.Get(i);
  return out + "]";
}

// A stream prints a bool as 1 or 0 by default; the printers want the words.
std::string boolText(bool v) { return v ? "true" : "false"; }

// The generated name function gives an empty string for a number the enum doesn't define, which
// can arrive from a daemon built with a newer enum. Such a value is printed as its number, say
// "42", so the line is never blank.
std::string eventTypeName(fd::EventType t) {
  const auto& name = fd::EventType_Name(t);
  return name.empty() ? std::to_string(static_cast<int>(t)) : name;
}

}  // namespace

// Doesn't flush: the event printers call this as the last part of a block and flush after their
// loop.
void printACLNodeInfo(const fd::ACLNodeInfo* info) {
  if (info == nullptr) {
    std::cout << "aclNodeInfo: <nil>\n";
    return;
  }
  std::cout << "reader: " << boolText(info->reader()) << "\n"
            << "writer: " << boolText(info->writer()) << "\n"
            << "viewer: " << boolText(info->viewer()) << "\n";
}

void printCloudEvents(const fd::Notification& n) {
  for (const auto& e : n.cloud_events()) {
    // The four ids are converted before the heading is written, so a bad id ends the process
    // without a half-printed block for this event. Blocks of earlier events have been written to
    // the stream by then.
    const auto coll = uuidOrFatal(e.colluuid());
    const auto parent = uuidOrFatal(e.parentuuid());
    const auto entry = uuidOrFatal(e.entryuuid());
    const auto maintainer = uuidOrFatal(e.maintaineruuid(), "failed to parse maintainer uuid");
    std::cout << "=== Received cloud event ===\n"
              << "collID: " << coll << "\n"
              << "parentID: " << parent << "\n"
              << "entryID: " << entry << "\n"
              << "eventType: " << eventTypeName(e.eventtype()) << "\n"
              << "newPathNodes: " << listText(e.newpathnodes()) << "\n"
              << "filesize: " << e.filesize() << "\n"
              << "oldPathNodes: " << listText(e.oldpathnodes()) << "\n"
              << "maintainerID: " << maintainer << "\n"
              << "version: " << versionTextOfBytes(e.version()) << "\n"
              << "oldVersion: " << versionTextOfBytes(e.oldversion()) << "\n"
              << "lockByUserID: " << e.lockbyuserid() << "\n"
              << "FSType: " << e.fstype() << "\n";
    // An unset submessage reads as a default instance, which would print as three "false" lines.
    // Passing null keeps "not sent" apart from "no rights".
    printACLNodeInfo(e.has_aclnodeinfo() ? &e.aclnodeinfo() : nullptr);
  }
  std::cout << std::flush;
}

void printOpenPathEvents(const fd::Notification& n) {
  // One aligner serves every event of the notification and is closed once, after the loop.
  stdoutWriter w(3, 3, 3, ' ');
  // Each row is built as "label, tab, value, newline", since the aligner finds its columns by the
  // tabs. The false turns CSV off, so values are never quoted.
  auto row = [&](std::string_view label, const std::string& value) {
    std::ostringstream line;
    printWithDelimln(line, false, label, value);
    w.Write(line.str());
  };
  for (const auto& e : n.open_path_events()) {
    // This heading goes to the log and not through the aligner, so its position relative to the
    // rows isn't fixed by the order of the calls here.
    logging::Entry().Info("=== Received open path event ===");
    for (const auto& node : e.path_nodes_info()) {
      row("Name", node.name());
      // All six ids must convert, the linked collection's two included, before the first id row is
      // written; the name row has gone to the aligner already.
      const auto coll = uuidOrFatal(node.colluuid(), "failed to parse collUUID");
      const auto parent = uuidOrFatal(node.parentuuid(), "failed to parse parentUUID");
      const auto entry = uuidOrFatal(node.entryuuid(), "failed to parse entryUUID");
      const auto maintainer = uuidOrFatal(node.maintaineruuid(), "failed to parse maintainerUUID");
      const auto linked = uuidOrFatal(node.linkedcolluuid(), "failed to parse linkedCollUUID");
      const auto linkedRoot = uuidOrFatal(node.linkedcollrootuuid(), "failed to parse linkedCollRootUUID");
      row("collID", coll);
      row("parentID", parent);
      row("maintainerID", maintainer);
      row("entryID", entry);
      row("version", versionTextOfBytes(node.version()));
      row("lastModTime", node.lastlocalfsupdate());
      row("fsType", node.fstype());
      row("linkedCollUUID", linked);
      row("linkedCollRootUUID", linkedRoot);
      w.Write("\n");
    }
  }
  // Must come after the last row: closing flushes the aligner into standard output, and only then
  // can the stream's own flush push the rows out.
  w.Close();
  std::cout << std::flush;
}

void printCloudLockEvents(const fd::Notification& n) {
  for (const auto& e : n.cloud_lock_events()) {
    std::cout << "=== Received cloud lock event ===\n"
              << "userID: " << e.userid() << "\n"
              << "isCloudLocked: " << boolText(e.iscloudlocked()) << "\n";
  }
  std::cout << std::flush;
}

// Takes a pointer, unlike its siblings, and a null notification prints nothing and doesn't flush.
void printNodeGrantEvents(const fd::Notification* n) {
  if (n == nullptr) return;
  // Same conversion as uuidOrFatal, but the cause is attached to the log entry as its error
  // instead of being joined to the message text.
  auto fatalField = [](std::string_view message, const std::string& bytes) {
    auto uuid = collection::ByteToUUID(bytes);
    if (!uuid) logging::Entry().WithError(uuid.error()).Fatal(message);
    return *uuid;
  };
  for (const auto& e : n->node_grant_events()) {
    const auto coll = uuidOrFatal(e.colluuid());
    std::cout << "=== Received permission change event ===\n"
              << "collID: " << coll << "\n"
              << "pathNodes: " << listText(e.path_nodes()) << "\n"
              << "userID: " << e.userid() << "\n";
    // These three ids are converted after the first four lines of the block are written, so a bad
    // one ends the process in mid-block. Only the collection id is checked before the heading.
    const auto parent = fatalField("failed to parse parent uuid", e.parentuuid());
    const auto maintainer = fatalField("failed to parse maintainer uuid", e.maintaineruuid());
    const auto entry = fatalField("failed to parse entry uuid", e.entryuuid());
    std::cout << "parentUUID: " << parent << "\n"
              << "maintainerUUID: " << maintainer << "\n"
              << "entryUUID: " << entry << "\n"
              << "version: " << versionTextOfBytes(e.version()) << "\n"
              << "lastLocalFsUpdate: " << e.lastlocalfsupdate() << "\n";
    printACLNodeInfo(e.has_aclnodeinfo() ? &e.aclnodeinfo() : nullptr);
  }
  std::cout << std::flush;
}

void printACLNodeUnshareEvents(const fd::Notification& n) {
  for (const auto& e : n.acl_node_unshare_events()) {
    // Both ids are converted first, so the heading appears only for an event whose ids are valid.
    const auto coll = uuidOrFatal(e.colluuid());
    const auto node = uuidOrFatal(e.nodeuuid());
    std::cout << "=== Received acl node unshare event ===\n"
              << "collUUID: " << coll << "\n"
              << "nodeUUID: " << node << "\n";
  }
  std::cout << std::flush;
}

void printDeleteLinkEvents(const fd::Notification& n) {
  for (const auto& e : n.delete_link_events()) {
    const auto coll = uuidOrFatal(e.colluuid());
    std::cout << "=== Received delete link event ===\n"
              << "collUUID: " << coll << "\n";
  }
  std::cout << std::flush;
}

void printStreamBlockEvent(const fd::StreamBlockEvent& e) {
  const std::string& data = e.block_data();
  std::cout << "=== Received stream block event ===\n" << "Block Offset: " << e.block_offset() << "\n";
  // Shorter data is shown whole: 15 bytes give 30 hex digits, and an empty block gives an empty
  // value. From exactly 16 bytes on, the label says "first 16 bytes" and the output stays at 32
  // digits however large the block is.
  if (data.size() < 16) {
    std::cout << "Block Data: " << hex::encode(data) << "\n";
  } else {
    std::cout << "Block Data (first 16 bytes): " << hex::encode(std::string_view(data).substr(0, 16)) << "\n";
  }
  std::cout << "Is Last Block: " << boolText(e.is_last_block()) << "\n" << std::flush;
}

}  // namespace zx::cmd
