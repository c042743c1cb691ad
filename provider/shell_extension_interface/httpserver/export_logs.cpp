#include "provider/shell_extension_interface/httpserver/export_logs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/zip/content_reader.hpp"
#include "common/zip/zip_writer.hpp"
#include "platform/fs/open_regular.hpp"
#include "provider/logging/log_files.hpp"
#include "provider/shell_extension_interface/httpserver/form.hpp"

namespace zx::skyfold::httpserver {
namespace {

namespace fs = platform::fs;

const std::pair<std::string, std::string> kExportJob{"export_log", ""};
constexpr std::size_t kCopyBuffer = 256 * 1024;

bool isMissing(const zx::Error& err) {
  return fs::HasCode(err, fs::kErrorFileNotFound) || fs::HasCode(err, fs::kErrorPathNotFound);
}

// One log file on its way into its entry, copied a buffer at a time so that the download gets
// each part as soon as it is compressed.
struct logFileCopy {
  std::string path;
  fs::File file;
  std::unique_ptr<zip::ContentReader> reader;
  std::int64_t bytes = 0;
};

// "attachment; filename=\"logs_<id>.zip\"" with '"' and '\' of the id escaped, so that an id
// cannot end the quoted name.
std::string exportContentDisposition(const std::string& userID) {
  std::string quoted;
  for (char c : userID) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("attachment; filename=\"logs_{}.zip\"", quoted);
}

// Closes the file once its copy has ended, whatever way.
void closeLogFile(logFileCopy& copy, const zx::log::Entry& log) {
  copy.reader.reset();
  if (!copy.file.is_open()) return;
  if (auto closed = copy.file.Close(); !closed)
    log.WithError(closed.error()).Errorf("Failed to close log file {}", copy.path);
}

// Starts the entry of one log file of the logs folder under its base name (".gz" inflated, that
// suffix gone), with no modification time, and opens the file; nothing to copy when the entry
// stays empty. A file that is missing, or that is not a regular file (a link is not followed),
// adds nothing.
zx::Result<std::unique_ptr<logFileCopy>> zipAFileIfExists(const std::string& path, zip::ZipWriter& zip,
                                                          const zx::log::Entry& log) {
  auto opened = fs::OpenRegularFile(path);
  if (!opened && isMissing(opened.error())) {
    log.WithField("path", path).Debug("[HTTP] log file does not exist");
    return nullptr;
  }
  if (!opened && opened.error().is(fs::kNotRegularFile)) {
    log.WithField("path", path).Warn("[HTTP] log file is not a regular file, not exported");
    return nullptr;
  }
  if (!opened) return zx::fail(opened.error().wrap("failed to open log file"));
  std::string name = fs::Base(path);
  const bool gzipped = name.ends_with(".gz");
  if (gzipped) name.resize(name.size() - 3);
  if (auto added = zip.AddEntry(name, std::nullopt); !added) {
    log.WithError(added.error()).Errorf("Failed to create zip entry for {}", name);
    return zx::fail(added.error().wrap("failed to create zip entry"));
  }
  auto copy = std::make_unique<logFileCopy>();
  copy->path = path;
  copy->file = std::move(opened->file);
  auto reader = zip::OpenContent(copy->file.fd(), gzipped ? zip::Compression::kGzip : zip::Compression::kNone);
  if (!reader) {
    closeLogFile(*copy, log);
    return zx::fail(reader.error().wrap("failed to create gzip reader for rotated log"));
  }
  copy->reader = std::move(*reader);
  return copy;
}

// Copies the next buffer of the file into its entry; false once the file has been copied whole.
zx::Result<bool> copyLogFileChunk(logFileCopy& copy, zip::ZipWriter& zip, std::span<char> buffer) {
  auto n = copy.reader->Read(buffer);
  if (!n) return zx::fail(n.error().wrap("failed to write file into zip"));
  if (*n == 0) return false;
  if (auto written = zip.Write(std::string_view(buffer.data(), *n)); !written)
    return zx::fail(written.error().wrap("failed to write file into zip"));
  copy.bytes += static_cast<std::int64_t>(*n);
  return true;
}

// The archive of one export, written while it is read: each read advances the export by one
// step (the start, one file's header, one buffer of a file, the listing, the close) until the
// step has bytes for the client. The user's export job ends with it.
class logExportStream {
 public:
  logExportStream(std::shared_ptr<UserContext> user, std::string userID, std::string mode, zx::log::Entry log)
      : user_(std::move(user)), userID_(std::move(userID)), mode_(std::move(mode)), log_(std::move(log)),
        started_(std::chrono::steady_clock::now()), buffer_(kCopyBuffer) {}
  ~logExportStream() {
    copy_.reset();
    zip_.reset();
    endJob();
  }
  logExportStream(const logExportStream&) = delete;
  logExportStream& operator=(const logExportStream&) = delete;

  zx::Result<std::size_t> Read(char* out, std::size_t n) {
    while (sent_ == pending_.size()) {
      pending_.clear();
      sent_ = 0;
      if (phase_ == phase::done) {
        // Ended before the answer's end is sent: a client that has the whole archive may ask
        // for the next export at once.
        endJob();
        if (failure_) return zx::fail(*failure_);
        return 0;
      }
      step();
    }
    const std::size_t take = std::min(n, pending_.size() - sent_);
    std::copy_n(pending_.data() + sent_, take, out);
    sent_ += take;
    return take;
  }

 private:
  enum class phase { start, fixedFiles, userFiles, close, done };

  // Once only: a later export of the user may hold the job by the time this stream is let go.
  void endJob() {
    if (jobEnded_) return;
    jobEnded_ = true;
    user_->DashboardJobTracker.Delete(kExportJob);
  }

  void step() {
    switch (phase_) {
      case phase::start:
        if (auto opened = open(); !opened) return failAfterHeaders(opened.error());
        paths_.clear();
        for (const auto& name : logging::StaticLogFiles(mode_)) paths_.push_back(fs::Join(logsDir_, name));
        next_ = 0;
        phase_ = phase::fixedFiles;
        return;
      case phase::fixedFiles:
        if (zipLogFiles()) return;
        if (auto listed = listUserFiles(); !listed) return failAfterHeaders(listed.error());
        phase_ = phase::userFiles;
        return;
      case phase::userFiles:
        if (zipLogFiles()) return;
        log_.WithField("duration_seconds",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count())
            .Info("[HTTP] export logs completed");
        phase_ = phase::close;
        return;
      case phase::close:
        closeArchive();
        return;
      case phase::done:
        return;
    }
  }

  zx::Status open() {
    auto dir = logging::GetLogsDir();
    if (!dir) return zx::fail(dir.error().wrap("failed to get logs directory"));
    logsDir_ = *dir;
    log_ = log_.WithField("user_id", userID_).WithField("logs_dir", logsDir_);
    auto info = fs::Stat(logsDir_);
    if (!info && isMissing(info.error())) return zx::fail("logs directory does not exist");
    if (!info) return zx::fail(info.error().wrap("failed to check logs directory existence"));
    auto zip = zip::ZipWriter::Open([this](std::string_view bytes) { return take(bytes); });
    if (!zip) return zx::fail(zip.error().wrap("failed to open zip writer"));
    zip_ = std::move(*zip);
    log_.Debug("[HTTP] export logs started");
    return {};
  }

  zx::Status take(std::string_view bytes) {
#ifdef ZX_TEST_HOOKS
    // Stands for a writer that fails partway through: the archive takes no more bytes than this.
    if (const char* limit = std::getenv("ZX_SKYFOLD_EXPORT_ZIP_LIMIT"); limit != nullptr) {
      if (written_ + bytes.size() > std::strtoull(limit, nullptr, 10)) return zx::fail("zip writer test limit reached");
      written_ += bytes.size();
    }
#endif
    pending_.append(bytes);
    return {};
  }

  // The user's files of the running mode in the listing, in name order; a link or a folder is
  // left to zipAFileIfExists, which adds only regular files.
  zx::Status listUserFiles() {
    auto listing = fs::ReadDir(logsDir_);
    if (!listing) return zx::fail(listing.error().wrap("failed to read logs directory"));
    std::sort(listing->begin(), listing->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    paths_.clear();
    next_ = 0;
    for (const auto& pattern : logging::UserLogRegexps(userID_, mode_))
      for (const auto& entry : *listing)
        if (!entry.is_dir && RE2::PartialMatch(entry.name, *pattern)) paths_.push_back(fs::Join(logsDir_, entry.name));
    return {};
  }

  // One step through the paths: a buffer of the file being copied, or the start of the next
  // file. False once every path has been taken.
  bool zipLogFiles() {
    if (copy_) {
      auto more = copyLogFileChunk(*copy_, *zip_, buffer_);
      if (more && *more) return true;
      const auto entry = log_.WithField("filePath", copy_->path);
      if (!more) {
        entry.WithError(more.error()).Error("Failed to zip log file");
      } else {
        entry.WithField("filename", copy_->path).WithField("bytes", copy_->bytes).Debug("[HTTP] added log file to zip");
      }
      closeLogFile(*copy_, entry);
      copy_.reset();
      return true;
    }
    if (next_ == paths_.size()) return false;
    const std::string& path = paths_[next_++];
    const auto entry = log_.WithField("filePath", path);
    auto started = zipAFileIfExists(path, *zip_, entry);
    if (!started) {
      entry.WithError(started.error()).Error("Failed to zip log file");
    } else {
      copy_ = std::move(*started);
    }
    return true;
  }

  void closeArchive() {
    phase_ = phase::done;
    copy_.reset();
    if (!zip_) return;
    // A writer that failed has left the archive without its listing: the download is cut off
    // rather than ended as if it were whole.
    if (auto closed = zip_->Close(); !closed) {
      log_.WithError(closed.error()).Error("[HTTP] failed to export user logs after headers sent");
      failure_ = closed.error();
    }
  }

  // The status is sent: the client gets what was written, an archive closed over the files so far.
  void failAfterHeaders(const zx::Error& err) {
    log_.WithError(err).Error("[HTTP] failed to export user logs after headers sent");
    closeArchive();
  }

  std::shared_ptr<UserContext> user_;
  std::string userID_, mode_;
  zx::log::Entry log_;
  std::chrono::steady_clock::time_point started_;
  std::string logsDir_;
  phase phase_ = phase::start;
  std::unique_ptr<zip::ZipWriter> zip_;
  std::vector<std::string> paths_;
  std::size_t next_ = 0;
  std::unique_ptr<logFileCopy> copy_;
  std::vector<char> buffer_;
  std::string pending_;
  std::size_t sent_ = 0;
  std::optional<zx::Error> failure_;
  bool jobEnded_ = false;
#ifdef ZX_TEST_HOOKS
  std::size_t written_ = 0;
#endif
};

httpResult exportUserLogsHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                 const zx::log::Entry& log, const std::string& mode) {
  auto user = extractUserContext(r, users);
  if (!user) return failed(400, user.error());
  const std::string userID = r.formValue("user_id");
  if (!(*user)->DashboardJobTracker.StoreIfAbsent(kExportJob, {}))
    return failed(409, zx::Error("a log export job is already in progress for this user"));
  auto stream = std::make_shared<logExportStream>(*user, userID, mode, log);
  w.status = 200;
  w.headers.set("Content-Type", "application/zip");
  w.headers.set("Content-Disposition", exportContentDisposition(userID));
  w.headers.set("Cache-Control", "no-store");
  w.stream = [stream](char* buffer, std::size_t n) { return stream->Read(buffer, n); };
  return ok();
}

}  // namespace

handlerFunc exportUserLogsRoute(std::string mode) {
  return [mode = std::move(mode)](net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                  const zx::log::Entry& log) { return exportUserLogsHandler(w, r, users, log, mode); };
}

}  // namespace zx::skyfold::httpserver
