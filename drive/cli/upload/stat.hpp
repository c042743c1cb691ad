#pragma once

// The counters of one bulk upload: what the walk and the workers did, when every queued file is
// accounted for, and the summary line.

#include <cstdint>
#include <shared_mutex>
#include <string>

namespace collection {
enum FSType : int;
}  // namespace collection

namespace zx::cli::upload {

struct StatCounts {
  std::uint64_t numNewDirs = 0;
  std::uint64_t numExistingDirs = 0;
  std::uint64_t numNewFiles = 0;
  std::uint64_t numSkipped = 0;
  std::uint64_t numBytes = 0;
  std::uint64_t numFilesQueued = 0;
  std::uint64_t numExistingFiles = 0;
  std::uint64_t numFileFailures = 0;
  std::uint64_t numDirFailures = 0;
  // Sources that failed before any of their files or folders could be counted (a missing path).
  std::uint64_t numSourceFailures = 0;

  std::uint64_t failures() const { return numFileFailures + numDirFailures + numSourceFailures; }
};

class Stat {
 public:
  void addSkipped();
  void addNewDir();
  void addExistingDir();
  void addExistingFiles();
  void addQueuedFile();
  void addNewFile();
  // FILE and DIR count; any other kind is ignored.
  void addFailure(::collection::FSType fstype);
  void addSourceFailure();
  void addNumBytes(std::uint64_t n);

  // "Upload stats: %d new dirs, %d new files, %d failures, %d skipped, %d bytes"
  std::string String() const;
  // Every file queued so far has ended as uploaded, left alone or failed.
  bool Finished();
  // Counts the queued files that have not ended (the session ended first) as failures, and
  // gives their number.
  std::uint64_t failUnfinished();
  // A consistent copy of every counter, for progress displays.
  StatCounts Counts() const;

 private:
  mutable std::shared_mutex mu_;
  StatCounts c_;
};

}  // namespace zx::cli::upload
