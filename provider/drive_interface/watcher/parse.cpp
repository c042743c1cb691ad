/*
 * Decides which directory events become work, and under which action, by combining the event's
 * operation bits with what is on disk at the time of the call. parseFSEvent picks one rule, which
 * tests the path and ends in Wanted, Dropped or, for create and rename, possibly an error. The
 * monitor loop logs errors, skips dropped events and sends the wanted ones to the debouncer.
 */
#include "platform/fs/paths.hpp"
#include "provider/drive_interface/watcher/watcher.hpp"
#include "provider/osutil/names.hpp"
#include "provider/osutil/probes.hpp"

namespace zx::skyfold::watcher {

namespace {

Event Dropped(Reason reason) {
  Event e;
  e.IsOfInterest = false;
  e.Reason = std::move(reason);
  return e;
}

// Trace and RequestID stay empty here. NewLocalJob fills them later and builds the trace from the
// ID, so the directory event's ID has to be carried over.
Event Wanted(Op action, const dirwatch::Event& fsEvent, std::string path, Reason reason = {}) {
  Event e;
  e.Action = action;
  e.Path = std::move(path);
  e.ID = fsEvent.ID;
  e.IsOfInterest = true;
  e.Reason = std::move(reason);
  return e;
}

Result<Event> createRule(const dirwatch::Event& fsEvent, log::Entry& log) {
  auto info = osutil::Exists(fsEvent.Name);
  if (!info) return fail(info.error().wrap("failed to stat file: " + fsEvent.Name));
  if (!*info) return Dropped("ignore create event for non-existent file");
  if (osutil::DoNotUploadFilename(fsEvent.Name, (*info)->is_dir, log)) {
    log.Info("[Watcher] ignoring temp file in create event");
    return Dropped("ignore temp file in create");
  }
  return Wanted(Op::Create, fsEvent, fsEvent.Name);
}

Result<Event> writeRule(const dirwatch::Event& fsEvent, log::Entry& log) {
  auto info = osutil::Exists(fsEvent.Name);
  // A failed test counts as a missing file here, whereas createRule returns it as an error. The
  // order matters: *info may be read only once info is known to hold a result.
  if (!info || !*info) {
    log.Debug("[Watcher] failed to stat file, assuming it does not exist");
    return Dropped("ignore write event for non-existent file");
  }
  if (osutil::DoNotUploadFilename(fsEvent.Name, (*info)->is_dir, log)) {
    log.Trace("[Watcher] ignoring temp file in write event");
    return Dropped("ignore temp file in write");
  }
  Event e = Wanted(Op::Update, fsEvent, fsEvent.Name);
  e.OldPath = fsEvent.OldName;
  return e;
}

Result<Event> renameRule(const dirwatch::Event& fsEvent, log::Entry& log) {
  auto fresh = osutil::Exists(fsEvent.Name);
  if (!fresh) return fail(fresh.error().wrap("error checking if file exists: " + fsEvent.Name));
  auto old = osutil::Exists(fsEvent.OldName);
  if (!old) return fail(old.error().wrap("failed to check if old path exists: " + fsEvent.OldName));
  // With the new path already gone its type is unknown, and a directory is assumed. The value
  // serves only to judge an old name that is no longer on disk.
  bool target = *fresh ? (*fresh)->is_dir : true;
  bool oldIsTemp = *old ? osutil::DoNotUploadFilename(fsEvent.OldName, (*old)->is_dir, log)
                        : osutil::IsTempFile(platform::fs::Base(fsEvent.OldName), log, {osutil::WithIsDir(target)});
  // Tested before the create case below, which would otherwise claim a save through a temporary
  // file, since there too the new path exists and the old one is gone.
  if (oldIsTemp) {
    if (*old) log.Debug("[Watcher] old path is a temp file");
    return Wanted(Op::Update, fsEvent, fsEvent.Name, "parsing renaming as update: old path is temp file");
  }
  if (*fresh && osutil::DoNotUploadFilename(fsEvent.Name, (*fresh)->is_dir, log)) {
    log.Debug("[Watcher] ignoring rename event for temp file");
    return Dropped("ignore rename: temp file is new path");
  }
  if (*fresh && !*old) {
    log.WithField("fsEvent", fsEvent.String()).Debug("[Watcher] parsing rename event as create");
    return Wanted(Op::Create, fsEvent, fsEvent.Name, "parsing rename event as create");
  }
  // Reached when the old name is not temporary and either the new path is missing or both paths
  // exist.
  return Dropped("ignore rename event");
}

}  // namespace

Result<Event> parseFSEvent(const dirwatch::Event& fsEvent, const log::Entry& logEntry) {
  log::Entry log = logEntry;
  if (log.Enabled(log::Level::Trace)) {
    log.WithFields({{"path", log::ToValue(fsEvent.Name)},
                    {"oldPath", log::ToValue(fsEvent.OldName)},
                    {"op", log::ToValue(dirwatch::OpString(fsEvent.Op))},
                    {"id", log::ToValue(fsEvent.ID)}})
        .Trace("[Watcher] processing event");
  }
  // Op is a set of bits and the first match wins: an event carrying both Create and Write goes
  // through createRule alone.
  if (fsEvent.Op & dirwatch::Create) return createRule(fsEvent, log);
  if (fsEvent.Op & dirwatch::Write) return writeRule(fsEvent, log);
  if (fsEvent.Op & dirwatch::Rename) return renameRule(fsEvent, log);
  if (fsEvent.Op & dirwatch::Remove) {
    log.Trace("[Watcher] ignoring remove event");
    return Dropped("ignore remove event");
  }
  return Dropped("unsupported dirwatch operation");
}

}  // namespace zx::skyfold::watcher
