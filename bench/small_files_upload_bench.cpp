// The command line's upload of many small files, as a session runs it (4 workers, clients made
// the way a session makes them, the crypto service and the whole collection server on loopback):
// for each N, a folder of N files of 4 KiB uploaded into the default collection, its rate printed
// beside the rate at which this machine reads the same files, then every file read back from the
// server and compared byte for byte. The ratio of the largest to the smallest time per file says
// whether the cost of a file grows with the collection (goal: at most 1.3); the goal for 10,000
// files is at least 2,500 files/s. Beside each figure, when rclone is installed, the same folder
// copied by rclone crypt (4 transfers) to a loopback server (`rclone serve webdav` of a local
// folder): the like-for-like peer of a client that encrypts and talks to a server; a line says
// so when it is not installed.
//
//   small_files_upload_bench [--no-verify] [N ...]   (1000 10000 30000 when not given; --no-verify
//   leaves out the read-back, for profiling the upload alone)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/child_process.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "drive/cli/upload/uploader.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/process.hpp"

namespace {

namespace upload = zx::cli::upload;
namespace pfs = zx::platform::fs;
using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::RandomBytes;
using zx::bench::Seconds;

constexpr std::size_t kFileSize = 4096;

std::string content(std::size_t n, std::size_t i) { return RandomBytes(kFileSize, n * 1'000'000 + i); }
std::string fileName(std::size_t i) { return fmt::format("f{:06}.bin", i); }

// The rclone program on PATH, if any.
std::optional<std::string> rcloneProgram() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "rclone";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// rclone crypt copying the folder to a WebDAV server of its own on loopback, which stores the
// encrypted files in a folder under `work`: files per second, or why there is no figure.
std::string rcloneFigure(const std::string& folder, std::size_t n, const std::string& work) {
  auto rclone = rcloneProgram();
  if (!rclone) return "rclone crypt to a loopback server: skipped, rclone is not installed";
  const std::string served = work + "/served", conf = work + "/rclone.conf";
  std::filesystem::create_directories(served);
  auto server = zx::ChildProcess::Start(
      {*rclone, "serve", "webdav", served, "--addr", "127.0.0.1:0", "--config", conf}, {.mergeStderr = true});
  if (!server) return "rclone crypt: the server did not start: " + server.error().message();
  auto started = (*server)->WaitForLine("Server started on", std::chrono::seconds(20));
  const auto at = started ? started->find("http://") : std::string::npos;
  if (at == std::string::npos) return "rclone crypt: the server said nothing of its address";
  const std::string url = started->substr(at, started->find_first_of("] ", at) - at);
  auto obscured = pfs::RunProgram({*rclone, "obscure", "small-files-bench"});
  if (!obscured || obscured->exit_code != 0) return "rclone crypt: could not obscure the password";
  std::string password = obscured->output;
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  if (!pfs::WriteFile(conf, fmt::format("[dav]\ntype = webdav\nurl = {}\nvendor = other\n\n"
                                        "[secret]\ntype = crypt\nremote = dav:crypt\npassword = {}\n",
                                        url, password)))
    return "rclone crypt: could not write its configuration";
  auto t0 = Clock::now();
  auto copied = pfs::RunProgram({*rclone, "--config", conf, "copy", "--transfers", "4", folder,
                                 fmt::format("secret:small{}", n)});
  const auto took = Clock::now() - t0;
  (*server)->Stop();
  if (!copied || copied->exit_code != 0)
    return "rclone crypt: the copy failed: " + (copied ? copied->output : copied.error().message());
  return fmt::format("{:6} files by rclone crypt to a loopback WebDAV server: {:8.1f} files/s", n,
                     static_cast<double>(n) / Seconds(took));
}

struct Bench : upload::testing::UploadWorld {
  void TestBody() override {}
  int run(const std::vector<std::size_t>& sizes, bool readBack);

 private:
  int once(std::size_t n, double& perFile);
  int verify(const std::vector<std::size_t>& sizes);
};

int Bench::once(std::size_t n, double& perFile) {
  const std::string folder = dir / fmt::format("small{}", n);
  if (!pfs::MkdirAll(folder)) return Fail("could not make the folder");
  for (std::size_t i = 0; i < n; ++i)
    if (!pfs::WriteFile(pfs::Join(folder, fileName(i)), content(n, i))) return Fail("could not write the files");
  // Written out before the clock starts: the kernel would otherwise flush this setup's megabytes
  // during the upload, more of them the more files there are.
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::syncfs(fd);
    ::close(fd);
  }

  // What the machine gives for the local side of the work: reading every file once.
  auto r0 = Clock::now();
  std::size_t read = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (auto got = pfs::ReadFile(pfs::Join(folder, fileName(i)))) read += got->size();
  const double readRate = static_cast<double>(n) / Seconds(Clock::now() - r0);
  if (read != n * kFileSize) return Fail("could not read the files back");

  auto coll = defaultCollection();
  if (!coll) return Fail("no default collection");
  auto session = connect();
  if (!session) return Fail("connect: " + session.error().message());
  auto made = upload::NewUploader(
      zx::with_cancel(zx::Context()), *config, upload::testing::kUser, coll, 4, *session,
      [this]() -> zx::Result<std::shared_ptr<zx::csclient::CSClientI>> {
        auto c = connect();
        if (!c) return zx::fail(c.error());
        return std::shared_ptr<zx::csclient::CSClientI>(*c);
      },
      std::chrono::milliseconds(50));
  if (!made) return Fail("uploader: " + made.error().message());
  auto& u = **made;
  u.SetOutput([](std::string_view) {});
  const std::string load = zx::bench::LoadAverage();
  auto t0 = Clock::now();
  auto done = u.Execute("bench", {folder}, {}, false, false);
  const auto took = Clock::now() - t0;
  u.Teardown();
  if (!done) return Fail("upload: " + done.error().message());
  if (u.Summary().Counts().failures() != 0) return Fail("upload: " + u.Stat());
  perFile = Seconds(took) / static_cast<double>(n);
  fmt::print("{:6} files of 4 KiB: {:8.1f} files/s, {:6.3f} ms a file   (reading them here: {:9.0f} files/s; "
             "load average {})\n",
             n, 1 / perFile, perFile * 1000, readRate, load);
  fmt::print("{}\n", rcloneFigure(folder, n, dir / fmt::format("rclone{}", n)));
  return 0;
}

// Every file of every run as the user reads it from the server.
int Bench::verify(const std::vector<std::size_t>& sizes) {
  auto coll = defaultCollection();
  if (!coll) return Fail("no default collection");
  auto t0 = Clock::now();
  const auto tree = serverTree(*coll);
  std::size_t checked = 0;
  for (auto n : sizes)
    for (std::size_t i = 0; i < n; ++i) {
      auto it = tree.find(fmt::format("small{}/{}", n, fileName(i)));
      if (it == tree.end()) return Fail(fmt::format("small{}/{} is not on the server", n, fileName(i)));
      if (it->second != content(n, i)) return Fail(fmt::format("small{}/{} differs", n, fileName(i)));
      ++checked;
    }
  fmt::print("read back {} files byte for byte in {:.1f} s\n", checked, Seconds(Clock::now() - t0));
  return 0;
}

int Bench::run(const std::vector<std::size_t>& sizes, bool readBack) {
  zx::logging::StandardLogger().SetOutput(nullptr, true);  // the figures, not the records
  SetUp();
  if (HasFatalFailure()) return Fail("stand-ins did not start");
  std::vector<double> perFile;
  int rc = 0;
  for (auto n : sizes) {
    double t = 0;
    if ((rc = once(n, t)) != 0) break;
    perFile.push_back(t);
  }
  if (rc == 0 && perFile.size() > 1)
    fmt::print("largest / smallest time per file: {:4.2f} (goal: at most 1.3)\n",
               *std::max_element(perFile.begin(), perFile.end()) / *std::min_element(perFile.begin(), perFile.end()));
  if (rc == 0 && readBack) rc = verify(sizes);
  TearDown();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  bool noVerify = false;
  zx::bench::Args commandLine("The command line's upload of many small files, each read back, beside rclone crypt when installed");
  commandLine.Flag("--no-verify", noVerify, "leave out the read-back, for profiling the upload alone")
      .Numbers("N", sizes, "counts of 4 KiB files (1000 10000 30000 when not given)");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  if (sizes.empty()) sizes = {1000, 10000, 30000};
  const bool readBack = !noVerify;
  Bench b;
  return b.run(sizes, readBack);
}
