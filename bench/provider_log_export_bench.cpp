// How fast one user's logs download through "/user/export-logs" over loopback: a logs folder of
// --mib MiB of log text (the current file and four rotated ".gz" files), exported by the
// provider's router on a free port, beside the rate of inflating and deflating the same files in
// process in the same run (the limit of this work on this machine); and the process's peak
// memory for a folder of two of those files and for the whole one.
// Goals: the download at 80 % of the in-process rate or better; a peak that does not grow with
// the folder.
//
//   provider_log_export_bench [--mib N]   (1024 when not given)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "bench/log_text.hpp"
#include "common/net/http_server.hpp"
#include "common/zip/content_reader.hpp"
#include "common/zip/zip_writer.hpp"
#include "platform/fs/testing.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::MiB;
using zx::bench::Seconds;

constexpr int kRotated = 4;

// Starts the peak resident memory afresh.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The files' content inflated where gzipped and deflated into one archive that is only counted.
zx::Result<double> inProcessSeconds(const std::vector<std::string>& files) {
  std::size_t out = 0;
  const auto start = Clock::now();
  auto zip = zx::zip::ZipWriter::Open([&](std::string_view bytes) {
    out += bytes.size();
    return zx::Status{};
  });
  if (!zip) return zx::fail(zip.error());
  std::vector<char> buf(256 * 1024);
  for (const auto& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = zx::zip::OpenContent(fd, path.ends_with(".gz") ? zx::zip::Compression::kGzip : zx::zip::Compression::kNone);
    if (!reader) return zx::fail(reader.error());
    if (auto added = (*zip)->AddEntry(fsys::path(path).filename().string(), std::nullopt); !added) return zx::fail(added.error());
    for (;;) {
      auto n = (*reader)->Read(buf);
      if (!n) return zx::fail(n.error());
      if (*n == 0) break;
      if (auto w = (*zip)->Write(std::string_view(buf.data(), *n)); !w) return zx::fail(w.error());
    }
    reader->reset();
    ::close(fd);
  }
  if (auto closed = (*zip)->Close(); !closed) return zx::fail(closed.error());
  return Seconds(Clock::now() - start);
}

// One download of the user's export, read to its end and dropped; the bytes that came.
zx::Result<std::size_t> download(std::uint16_t port, const std::string& userID) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return zx::fail(ec.message());
  const std::string request = fmt::format(
      "GET /user/export-logs?user_id={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", userID, port);
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  if (ec) return zx::fail(ec.message());
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    got += n;
    if (ec == boost::asio::error::eof) return got;
    if (ec) return zx::fail(ec.message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  zx::bench::Args commandLine("One user's logs downloaded through /user/export-logs, beside inflating and deflating them in process");
  commandLine.Number("--mib", mib, "MiB of log text", 1, 1 << 20);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  const std::size_t perFile = (mib << 20) / (kRotated + 1);

  zx::platform::fs::testing::TempFolder dir("provider-log-export-bench");
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const fsys::path logs = fsys::path(dir.path()) / "Zembrix" / "drive" / "logs";
  fsys::create_directories(logs);
  // u1 has the whole folder; u2 the current file and one rotated file, linked to u1's.
  std::vector<std::string> files{(logs / "Skyfold_prod_u1.json").string()};
  zx::bench::WriteLog(files.front(), perFile);
  const std::string firstRotated = (logs / "Skyfold_prod_u1-2026-12-11T01-02-03.456.json.gz").string();
  if (!zx::bench::GzipFile(files.front(), firstRotated)) return Fail("gzip of the log failed");
  files.push_back(firstRotated);
  for (int i = 2; i <= kRotated; ++i) {
    files.push_back((logs / fmt::format("Skyfold_prod_u1-2026-12-1{}T01-02-03.456.json.gz", i)).string());
    fsys::copy_file(firstRotated, files.back());
  }
  fsys::create_hard_link(files[0], logs / "Skyfold_prod_u2.json");
  fsys::create_hard_link(files[1], logs / "Skyfold_prod_u2-2026-12-11T01-02-03.456.json.gz");
  std::size_t onDisk = 0;
  for (const auto& f : files) onDisk += fsys::file_size(f);
  const double content = MiB(perFile * files.size());
  fmt::print("provider_log_export_bench: {:.0f} MiB of log text in {} files, {:.1f} MiB on disk; load {}\n", content,
             files.size(), MiB(onDisk), zx::bench::LoadAverage());

  auto inProcess = inProcessSeconds(files);
  if (!inProcess) return Fail(inProcess.error().message());
  fmt::print("  inflate and deflate in process, the limit: {:8.1f} MiB/s of log text\n", content / *inProcess);

  zx::skyfold::usercontext::UserContextMap users;
  for (std::string id : {"u1", "u2"}) {
    auto info = std::make_shared<zx::skyfold::usercontext::UserInfo>();
    info->UserID = id;
    users.Store(id, zx::skyfold::usercontext::NewUserContext({.Ctx = zx::Context::background(), .UserInfo = info}));
  }
  zx::net::HttpServerOptions options;
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
  options.front = [bound](const zx::net::HttpRequest& r) { return zx::skyfold::httpserver::frontOf(r, bound->load()); };
  zx::net::HttpServer http(options);
  auto router = zx::skyfold::httpserver::NewRouter(http, users, zx::log::Entry(), "prod");
  if (auto started = http.Start(); !started) return Fail(started.error().message());
  bound->store(http.port());

  resetPeak();
  auto small = download(http.port(), "u2");
  if (!small) return Fail(small.error().message());
  const double smallPeak = zx::bench::PeakResidentMiB();

  resetPeak();
  const auto start = Clock::now();
  auto whole = download(http.port(), "u1");
  const double seconds = Seconds(Clock::now() - start);
  if (!whole) return Fail(whole.error().message());
  const double wholePeak = zx::bench::PeakResidentMiB();
  http.Stop();

  fmt::print("  download through /user/export-logs:        {:8.1f} MiB/s of log text = {:5.1f} % of the limit (goal >= 80 %)"
             ", {:.1f} MiB/s on the wire\n",
             content / seconds, 100.0 * *inProcess / seconds, MiB(*whole) / seconds);
  fmt::print("  peak memory: {:.1f} MiB exporting 2 files, {:.1f} MiB exporting {} (goal: no growth with the folder)\n",
             smallPeak, wholePeak, files.size());
  return 0;
}
