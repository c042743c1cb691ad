/*
 * Appends records to a live file and renames it aside when the next record would not fit. Writing
 * and rotating run under the base sink's mutex_, while one background thread prunes and compresses
 * the renamed files. The two sides share only the counters millRequested_ and millDone_ and the
 * flag stopping_, all guarded by millMu_. No list of backups is kept in memory: each cleanup pass
 * finds them again by parsing the time in their names, so FormatBackupTime and ParseBackupTime
 * must stay in step.
 */
#include "common/log/rotating_file.hpp"

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace zx::log {
namespace fs = std::filesystem;
namespace {

// Only the length, 23 characters, is used, to reject names of another shape.
constexpr std::string_view kTimeLayoutExample = "2006-01-02T15-04-05.000";

std::string FormatBackupTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Division rounds toward zero, so a time before 1970 needs the next lower second: -1 ms gives
  // second -1 and 999 ms, written "1969-12-31T23-59-59.999".
  if (ms % 1000 < 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H-%M-%S", &tm);
  return fmt::format("{}.{:03d}", buf.data(), static_cast<int>(((ms % 1000) + 1000) % 1000));
}

std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view text) {
  // The exact length matters because sscanf ignores text after the last field it converts.
  if (text.size() != kTimeLayoutExample.size()) return std::nullopt;
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
    return std::nullopt;
  }
  // A tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2. timegm then
  // reads it as UTC, matching gmtime_r above.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(millis);
}

bool GzipFile(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return false;
  // The archive grows under a ".tmp" name that the cleanup scan does not accept, and is renamed
  // only when complete. A ".gz" written here is therefore never half done.
  fs::path tmp = dst;
  tmp += ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wbe");
  if (!out) return false;
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  if (in.bad()) ok = false;
  // Closing writes out the data zlib still buffers, so a full disk may show only here. It also has
  // to run after a failed write, to release the handle.
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) fs::rename(tmp, dst, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(fs::path file, RotationOptions options)
    : file_(std::move(file)), options_(std::move(options)) {
  set_pattern("%v");
  // Started in the body, once every member the thread reads has been initialised.
  mill_ = std::thread([this] { MillLoop(); });
}

// Stops the thread before closing the file. Cleanup requested earlier still runs, because MillLoop
// looks at pending requests before it looks at stopping_.
RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard lock(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  mill_.join();
  std::lock_guard lock(mutex_);
  CloseLocked();
}

fs::path RotatingFileSink::BackupName(std::chrono::system_clock::time_point t) const {
  fs::path dir = file_.parent_path();
  std::string name = fmt::format("{}-{}{}", file_.stem().string(), FormatBackupTime(t), file_.extension().string());
  return dir / name;
}

void RotatingFileSink::OpenLocked() {
  if (fp_) return;
  std::error_code ec;
  if (!file_.parent_path().empty()) fs::create_directories(file_.parent_path(), ec);
  if (ec) throw spdlog::spdlog_ex(fmt::format("can't make log folder {}: {}", file_.parent_path().string(), ec.message()));
  // Append mode continues an existing file, and "e" keeps the descriptor from being inherited
  // across exec.
  fp_ = std::fopen(file_.c_str(), "abe");
  if (!fp_) throw spdlog::spdlog_ex(fmt::format("can't open log file {}", file_.string()), errno);
  // The existing length counts toward the limit, so reopening a file does not grant it a fresh
  // allowance.
  auto sz = fs::file_size(file_, ec);
  size_ = ec ? 0 : sz;
}

void RotatingFileSink::CloseLocked() {
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
  size_ = 0;
}

// The caller must hold mutex_. If the rename throws, fp_ is already null and size_ zero, so the
// next record reopens the live file and carries on from its real size.
void RotatingFileSink::RotateLocked() {
  CloseLocked();
  auto t = options_.now();
  fs::path backup = BackupName(t);
  std::error_code ec;
  // Two rotations within one millisecond must not overwrite each other's file.
  while (fs::exists(backup, ec) || fs::exists(fs::path(backup.string() + ".gz"), ec)) {
    t += std::chrono::milliseconds(1);
    backup = BackupName(t);
  }
  fs::rename(file_, backup, ec);
  // A live file that has disappeared is no error; there is nothing to keep and a new one is
  // opened.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw spdlog::spdlog_ex(fmt::format("can't rotate log file {}: {}", file_.string(), ec.message()));
  }
  OpenLocked();
  {
    std::lock_guard lock(millMu_);
    ++millRequested_;
  }
  millCv_.notify_all();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  OpenLocked();
  std::uint64_t len = msg.payload.size() + 1;
  // The added byte is the newline. With a limit of 100 and 95 bytes written, a length of 5 still
  // fits and 6 rotates. An empty file takes a record of any length, since rotating would not make
  // more room.
  if (size_ > 0 && size_ + len > options_.maxSize) RotateLocked();
  if (std::fwrite(msg.payload.data(), 1, msg.payload.size(), fp_) != msg.payload.size() ||
      std::fputc('\n', fp_) == EOF || std::fflush(fp_) != 0) {
    throw spdlog::spdlog_ex(fmt::format("can't write log file {}", file_.string()), errno);
  }
  size_ += len;
}

void RotatingFileSink::flush_() {
  if (fp_) std::fflush(fp_);
}

void RotatingFileSink::Close() {
  std::lock_guard lock(mutex_);
  CloseLocked();
}

// Waits for the requests known on entry; rotations that follow do not prolong the wait. It also
// returns once the sink is stopping.
void RotatingFileSink::WaitForCleanup() {
  std::unique_lock lock(millMu_);
  std::uint64_t target = millRequested_;
  millCv_.wait(lock, [&] { return millDone_ >= target || stopping_; });
}

void RotatingFileSink::MillLoop() {
  std::unique_lock lock(millMu_);
  while (true) {
    millCv_.wait(lock, [&] { return stopping_ || millDone_ < millRequested_; });
    if (millDone_ < millRequested_) {
      // The target is read before unlocking, so one pass settles all requests up to it: with 3
      // requested and 1 done, it ends at 3. A rotation during the pass raises millRequested_ above
      // the target and causes another pass. Without the unlock, a rotating writer would block
      // until compression ended.
      std::uint64_t target = millRequested_;
      lock.unlock();
      MillOnce();
      lock.lock();
      millDone_ = target;
      millCv_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

void RotatingFileSink::MillOnce() {
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point time;
    bool compressed;
  };
  const std::string prefix = file_.stem().string() + "-";
  const std::string ext = file_.extension().string();
  fs::path dir = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();

  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    if (!de.is_regular_file(ec)) continue;
    std::string name = de.path().filename().string();
    bool compressed = false;
    std::string_view rest = name;
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    // The suffixes come off from the outside in, ".gz" first, leaving just the time. Other files
    // sharing the prefix fail the parse and are left alone, and the live file lacks the "-" of the
    // prefix.
    if (rest.ends_with(".gz")) {
      compressed = true;
      rest.remove_suffix(3);
    }
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    auto t = ParseBackupTime(rest);
    if (!t) continue;
    backups.push_back({de.path(), *t, compressed});
  }
  // Newest first, so the count limit falls on the oldest.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  // One rotated file may briefly exist in both forms while it is being compressed; count it once.
  std::vector<Backup> keep;
  std::vector<fs::path> remove;
  std::vector<std::chrono::system_clock::time_point> seen;
  auto cutoff = options_.now() - options_.maxAge;
  for (const auto& b : backups) {
    bool dup = std::find(seen.begin(), seen.end(), b.time) != seen.end();
    if (!dup) seen.push_back(b.time);
    // The limit counts distinct times, not files: with maxBackups 5, files of the sixth time and
    // later go. Zero turns off this limit, and likewise the one on age.
    bool tooMany = options_.maxBackups > 0 && static_cast<int>(seen.size()) > options_.maxBackups;
    bool tooOld = options_.maxAge.count() > 0 && b.time < cutoff;
    if (tooMany || tooOld) {
      remove.push_back(b.path);
    } else {
      keep.push_back(b);
    }
  }
  for (const auto& p : remove) fs::remove(p, ec);
  if (!options_.compress) return;
  for (const auto& b : keep) {
    if (b.compressed) continue;
    fs::path gz = b.path;
    gz += ".gz";
    // An existing ".gz" is complete, so the plain file is a leftover and can go.
    if (fs::exists(gz, ec)) {
      fs::remove(b.path, ec);
      continue;
    }
    // The plain file goes only after its archive is in place; after a failure it stays for a later
    // pass.
    if (GzipFile(b.path, gz)) fs::remove(b.path, ec);
  }
}

}  // namespace zx::log
