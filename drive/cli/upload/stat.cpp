#include "drive/cli/upload/stat.hpp"

#include <mutex>

#include <fmt/format.h>

#include "proto/collections.pb.h"

namespace zx::cli::upload {

namespace {
void bump(std::shared_mutex& mu, std::uint64_t& counter, std::uint64_t n = 1) {
  std::unique_lock lock(mu);
  counter += n;
}
}  // namespace

void Stat::addSkipped() { bump(mu_, c_.numSkipped); }
void Stat::addNewDir() { bump(mu_, c_.numNewDirs); }
void Stat::addExistingDir() { bump(mu_, c_.numExistingDirs); }
void Stat::addExistingFiles() { bump(mu_, c_.numExistingFiles); }
void Stat::addQueuedFile() { bump(mu_, c_.numFilesQueued); }
void Stat::addNewFile() { bump(mu_, c_.numNewFiles); }
void Stat::addNumBytes(std::uint64_t n) { bump(mu_, c_.numBytes, n); }

void Stat::addFailure(::collection::FSType fstype) {
  if (fstype == ::collection::FILE) bump(mu_, c_.numFileFailures);
  else if (fstype == ::collection::DIR) bump(mu_, c_.numDirFailures);
}

void Stat::addSourceFailure() { bump(mu_, c_.numSourceFailures); }

std::string Stat::String() const {
  std::shared_lock lock(mu_);
  return fmt::format("Upload stats: {} new dirs, {} new files, {} failures, {} skipped, {} bytes", c_.numNewDirs,
                     c_.numNewFiles, c_.failures(), c_.numSkipped, c_.numBytes);
}

bool Stat::Finished() {
  std::unique_lock lock(mu_);
  return c_.numNewFiles + c_.numFileFailures + c_.numExistingFiles == c_.numFilesQueued;
}

std::uint64_t Stat::failUnfinished() {
  std::unique_lock lock(mu_);
  const std::uint64_t ended = c_.numNewFiles + c_.numFileFailures + c_.numExistingFiles;
  const std::uint64_t unfinished = c_.numFilesQueued > ended ? c_.numFilesQueued - ended : 0;
  c_.numFileFailures += unfinished;
  return unfinished;
}

StatCounts Stat::Counts() const {
  std::shared_lock lock(mu_);
  return c_;
}

}  // namespace zx::cli::upload
