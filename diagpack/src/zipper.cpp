#include "diagpack/src/zipper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "diagpack/src/random_suffix.hpp"
#include "common/zip/content_reader.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/open_regular.hpp"
#include "platform/fs/paths.hpp"

namespace zx::diagpack {
namespace {

namespace fs = platform::fs;

constexpr int kNameTries = 20;
constexpr std::size_t kCopyBuffer = 256 * 1024;

std::string errnoText(std::string_view op, std::string_view path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// A file's content decoded for gzip (".gz" at the end, exact case) and bzip2 (".bz2" anywhere in
// the base name).
Result<std::unique_ptr<zip::ContentReader>> openDecoded(int fd, std::string_view path) {
  zip::Compression compression = zip::Compression::kNone;
  if (path.ends_with(".gz")) {
    compression = zip::Compression::kGzip;
  } else if (fs::Base(path).find(".bz2") != std::string::npos) {
    compression = zip::Compression::kBzip2;
  }
  auto reader = zip::OpenContent(fd, compression);
  if (!reader && compression == zip::Compression::kGzip) return fail(reader.error().wrap("Error new reader gzip file"));
  return reader;
}

// Every byte of the archive goes to the temporary file as it is written.
zip::ZipWriter::Sink fileSink(int fd, const std::string& path) {
  return [fd, path](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errnoText("write", path));
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
  };
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Delivery never writes through a link: the output path is a new name or a regular file.
Status checkDestination(const std::string& native, std::string_view dest) {
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  return fail(fmt::format("{}: the output path is not a regular file", dest));
}

}  // namespace

std::string desktopArchivePath(std::string_view homeDir) {
  return fmt::format("{}\\Desktop\\Zembrix_Send_To_Support.zip", homeDir);
}

Zipper::~Zipper() {
  zip_.reset();
  discardTemporary();
}

void Zipper::discardTemporary() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

std::string Zipper::entryName(std::string_view name) const {
  std::string out;
  for (std::string_view part : {std::string_view(Root), std::string_view(Prefix), name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Status Zipper::ZipContent(std::string_view name, std::string_view bytes) {
  std::string file(name);
  if (!file.ends_with(".txt")) file += ".txt";
  if (auto added = zip_->AddEntry(entryName(file), nowNs()); !added) {
    return fail(added.error().wrap("Error creating the file in zip"));
  }
  std::string text(bytes);
  text += '\n';
  if (auto written = zip_->Write(text); !written) return fail(written.error().wrap("Error writing content to zip"));
  return {};
}

Status Zipper::ZipFile(std::string_view path) {
  std::string stem = entryName(fs::Base(path));
  std::string candidate = stem + ".txt";
  for (int tries = 1; std::ranges::find(zippedFiles_, candidate) != zippedFiles_.end(); ++tries) {
    if (tries == kNameTries) return fail("Unable to generate uniq file, please contact support!");
    candidate = stem + "_" + nextRandom() + ".txt";
  }
  auto opened = fs::OpenRegularFile(path);
  if (!opened) return fail(opened.error().wrap("Error opening regular file"));
  // Whoever may write to a log folder could link another file of the disk into it under a
  // second name: a file of several names is not taken as a log.
  if (opened->links != 1) return fail("Error opening regular file: File has other names (hard links)");
  auto reader = openDecoded(opened->file.fd(), path);
  if (!reader) {
    if (path.ends_with(".gz")) return fail(reader.error());
    return fail(reader.error().wrap("Error copying file to zip"));
  }
  if (auto added = zip_->AddEntry(candidate, opened->mtime_ns); !added) {
    return fail(added.error().wrap("Error creating file in zip"));
  }
  // The entry exists from here on, whether or not the copy completes: its name is taken.
  zippedFiles_.push_back(candidate);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n) return fail(n.error().wrap("Error copying file to zip"));
    if (*n == 0) break;
    if (auto w = zip_->Write(std::string_view(buf.data(), *n)); !w) {
      return fail(w.error().wrap("Error copying file to zip"));
    }
  }
  return {};
}

Status Zipper::Close() {
  auto closed = zip_->Close();
  std::string failure = closed ? std::string() : closed.error().message();
  zip_.reset();
  if (::close(file_) != 0 && failure.empty()) failure = errnoText("close", tempPath_);
  file_ = -1;
  if (!failure.empty()) {
    discardTemporary();
    return fail(failure);
  }
  auto delivered = deliver();
  if (!delivered) {
    // The collected archive is never lost: it stays as it was made, for the user to send.
    keptAt_ = std::exchange(tempPath_, std::string());
    return delivered;
  }
  discardTemporary();
  return {};
}

Status Zipper::deliver() {
  auto native = fs::Resolve(dest_);
  if (!native) return fail(native.error());
  if (auto ok = checkDestination(*native, dest_); !ok) return ok;
  if (::rename(tempPath_.c_str(), native->c_str()) == 0) {
    tempPath_.clear();
    return {};
  }
  return copyFile(tempPath_, *native);
}

Status copyFile(std::string_view source, std::string_view destination) {
  std::string src(source), dst(destination);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errnoText("open", source));
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (out < 0) {
    auto err = errnoText("open", destination);
    ::close(in);
    return fail(err);
  }
  struct stat st {};
  Status result;
  if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = fail(fmt::format("{}: the output path is not a regular file", destination));
  }
  std::array<char, 64 * 1024> buf{};
  while (result) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = fail(errnoText("read", source));
    if (n <= 0) break;
    for (ssize_t off = 0; result && off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) result = fail(errnoText("write", destination));
      off += std::max<ssize_t>(w, 0);
    }
  }
  ::close(in);
  if (::close(out) != 0 && result) result = fail(errnoText("close", destination));
  return result;
}

Result<std::unique_ptr<Zipper>> newZipper(const Flags& flags) {
  auto user = getUsername(flags.Username);
  if (!user) return fail(user.error());
  std::unique_ptr<Zipper> z(new Zipper());
  z->user_ = std::move(*user);
  z->dest_ = flags.Outpath.empty()
                 ? desktopArchivePath(z->user_.CurrentUser.HomeDir)
                 : flags.Outpath;
  if (!z->dest_.ends_with(".zip")) z->dest_ += ".zip";

  std::error_code ec;
  // Named as an archive, since it is the one kept when it cannot be delivered.
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "Zembrix_Support-XXXXXX.zip").string();
  if (ec) return fail(Error(ec.message()).wrap("Fail to create temporary file"));
  z->file_ = ::mkstemps(tmpl.data(), 4);
  if (z->file_ < 0) return fail(Error(errnoText("open", tmpl)).wrap("Fail to create temporary file"));
  z->tempPath_ = tmpl;

  auto zip = zip::ZipWriter::Open(fileSink(z->file_, z->tempPath_));
  if (!zip) return fail(zip.error().wrap("Fail to create temporary file"));
  z->zip_ = std::move(*zip);
  return z;
}

}  // namespace zx::diagpack
