#pragma once

// The local file-system mutations of one user: whatever stands in the way of a create, a move,
// an update or a delete is moved aside as a conflict copy first, so that applying the
// server's state never overwrites or deletes local work.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"

namespace zx::fsutil {

inline constexpr ErrorKind ErrMaxIdxReached{"max conflict idx reached"};
inline constexpr ErrorKind ErrMoveConflictTooManyRetries{"failed to move conflict, too many retries"};

using ID = collection::ID;

// The hidden tag file that names the collection whose root a folder is (linkinfo.hpp).
inline constexpr std::string_view kTagFileName = ".zembrix-nosync.ptr";
// The name of a temporary folder the client writes a file in before it goes into place.
inline constexpr std::string_view kTempFolderPrefix = ".zembrix-nosync.tmp.";
// A download's plaintext taken out of its folder to wait beside the files it goes among.
inline constexpr std::string_view kFetchedFilePrefix = ".zembrix-nosync.fetched.";

// The byte stream a temporary file is filled from: reads into the buffer, 0 at the end.
using ReadFn = osutil::ReadFn;

class FSUtilI {
 public:
  virtual ~FSUtilI() = default;
  virtual Status CreateDir(std::string_view newpath, std::string_view trace) const = 0;
  virtual Status CreateFile(std::string_view newpath, std::string_view trace) const = 0;
  virtual Status CreateLink(std::string_view path, const ID& collID, bool isDefaultCollPath,
                            std::string_view trace) const = 0;
  virtual Status DeletePathname(std::string_view deletepath, std::string_view storedHash,
                                std::string_view trace) const = 0;
  virtual Status MoveDir(std::string_view from, std::string_view to) const = 0;
  virtual Status MoveFile(std::string_view from, std::string_view to) const = 0;
  virtual Status MoveOrCreateDir(std::string_view from, std::string_view to,
                                 std::string_view trace) const = 0;
  virtual Status MoveOrCreateFile(std::string_view from, std::string_view to,
                                  bool hasContentChanged, std::string_view trace) const = 0;
  virtual Result<std::string> TempFileWithData(const ReadFn& readerSrc) const = 0;
  virtual Status UpdateFile(std::string_view pathname, std::string_view newContentTmpFilepath,
                            std::string_view serverHash, std::string_view syncHash,
                            std::string_view trace) const = 0;
};

class FSUtil final : public FSUtilI {
 public:
  FSUtil(std::string userRoot, std::string tempDir, std::string userID, ID collID)
      : userRoot_(std::move(userRoot)),
        tempDir_(std::move(tempDir)),
        userID_(std::move(userID)),
        collID_(collID) {}

  Status CreateDir(std::string_view newpath, std::string_view trace) const override;
  Status CreateFile(std::string_view newpath, std::string_view trace) const override;
  Status CreateLink(std::string_view path, const ID& collID, bool isDefaultCollPath,
                    std::string_view trace) const override;
  Status DeletePathname(std::string_view deletepath, std::string_view storedHash,
                        std::string_view trace) const override;
  Status MoveDir(std::string_view from, std::string_view to) const override;
  Status MoveFile(std::string_view from, std::string_view to) const override;
  Status MoveOrCreateDir(std::string_view from, std::string_view to,
                         std::string_view trace) const override;
  Status MoveOrCreateFile(std::string_view from, std::string_view to, bool hasContentChanged,
                          std::string_view trace) const override;
  Result<std::string> TempFileWithData(const ReadFn& readerSrc) const override;
  Status UpdateFile(std::string_view pathname, std::string_view newContentTmpFilepath,
                    std::string_view serverHash, std::string_view syncHash,
                    std::string_view trace) const override;

  Result<std::string> FileHash(std::string_view path) const { return osutil::FileHash(path); }

  const std::string& userRoot() const { return userRoot_; }
  const std::string& tempDir() const { return tempDir_; }
  const std::string& userID() const { return userID_; }
  const ID& collID() const { return collID_; }

 private:
  std::string userRoot_;
  std::string tempDir_;
  std::string userID_;
  ID collID_;
};

// "<stem>-<tag> (conflict <idx>)[.<ext>]" in the folder of `path`; an earlier conflict counter
// in the stem is dropped.
std::string GenerateConflictName(std::string_view path, int conflictIdx, std::string_view userTag);
// The first conflict name (index 0 to 99) that does not exist; ErrMaxIdxReached when all do.
Result<std::string> GenerateVerifiedConflictName(std::string_view path, std::string_view userID);

// Writes the stream into a new file at the path (which must not exist).
Status CreateTmpFileWithData(const ReadFn& readerSrc, std::string_view tmpfilePath);
// Whether the path exists with exactly this spelling in every element up to the user root.
Result<bool> CheckIfPathExistOnFS(std::string_view path, std::string_view userRoot);

// Makes sure the folder at `path` exists and holds the hidden tag file naming `collID`, written
// through a temporary file in `tempDir`. A tag naming another collection moves the folder aside
// as a conflict copy, except at the user root (`isDefaultCollectionPath`), where only the tag
// file is replaced.
Status createLink(std::string_view path, bool isDefaultCollectionPath, std::string_view tempDir,
                  std::string_view userID, std::string_view trace, const ID& collID);

// A reader over bytes in memory, for callers that have the content at hand.
ReadFn BytesReader(std::string_view data);

}  // namespace zx::fsutil
