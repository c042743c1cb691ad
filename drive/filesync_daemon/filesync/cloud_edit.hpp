#pragma once

// Edit-in-place sessions: the run function of an edit job. A session fetches the server file
// into its local copy, locks it when it lies outside the user's default collection, opens it in
// the user's application, uploads every save as a new version until the application closes the
// file, then deletes the local copy and releases the lock. Whatever cannot go up as the next
// version of the file (someone else's version or lock) goes to a conflict copy beside it.

#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/edit_job.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"

namespace zx::collection {
class DeviceKeyI;
class PrivateKeyI;
}  // namespace zx::collection

namespace zx::csclient {
class CSClientI;
class csConfigI;
}  // namespace zx::csclient

namespace zx::asyncjob {
class AsyncJobManager;
}

namespace zx::watcher {
class SWatcher;
}

namespace zx::filesync {

using asyncjob::AsyncJobManager;
using asyncjob::EditJob;
using collection::ID;
using collection::Version;

// The functions every edit job of a user carries: the default application, this session,
// the file watcher and the user's collection lookup.
asyncjob::EditFuncs NewEditFuncs(collection::GetCollFunc getColl);

// One run of the session, from the job's stage on.
Status ProcessEditJob(EditJob& job, csclient::CSClientI& ws, AsyncJobManager& agm);

Status prepareFile(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm);
Status handleFilePreExist(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm,
                          const collection::CollectionI& collI);
// The file's current content written to a new file at fp; the hash of the bytes written.
Result<std::string> downloadFileToTmpLocation(const csclient::csConfigI& config, csclient::CSClientI& ws,
                                              std::shared_ptr<const collection::PrivateKeyI> userKey,
                                              std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                              const collection::CollectionI& collI, const ID& fileID,
                                              const std::string& fp, const std::string& trace);
Status runSession(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm);
Status tryUploadAndUpdateFile(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm);
// Sends the local copy as the version after fileVersion; the hash of exactly the bytes sent.
Result<std::string> uploadAndUpdateFile(csclient::CSClientI& ws, const ID& collID, const ID& fileID,
                                        const Version& fileVersion, const std::string& fp, const std::string& trace,
                                        const collection::GetCollFunc& getColl);
Status cleanUpAndDeleteLocalFile(EditJob& job, csclient::CSClientI& ws);
Status tryUnlockFile(EditJob& job, csclient::CSClientI& ws);
Status watchFile(watcher::SWatcher& swatcher);
// "Hard Fail. <text of err>": the session moves to clean-up.
Error formatHardFailError(const Error& err);

// Saves the local copy as a new file of the server directory parentID and bases the job on the
// server file's current version.
Status createConflictFile(csclient::CSClientI& ws, EditJob& job, AsyncJobManager& agm, const ID& parentID);
// The first conflict name of the path's last element (index 0 to 99) that the server directory
// does not hold; a name whose check fails counts as taken.
Result<std::string> GenerateVerifiedConflictName(const std::string& path, const collection::CollectionI& collI,
                                                 csclient::CSClientI& ws, const ID& collID, const ID& dirID,
                                                 const std::string& userInitials);
// Whether the server directory holds a live entry named exactly filename (bytes compared).
Result<bool> isfileNameExist(const collection::CollectionI& collI, csclient::CSClientI& ws, const ID& collID,
                             const ID& dirID, const std::string& filename);

}  // namespace zx::filesync
