// Fills a 256 MiB placeholder through CfExecuteTransferData in 2 MiB blocks, the way a file is
// hydrated, in a connected root of the cloud-files stand-in, and prints its rate beside plain
// positional writes of the same blocks to a file of the same size on the same file system,
// measured in the same run (goal: at least 80 % of the plain rate). Best of three rounds each.
//
//   cf_transfer_bench [--mib <size>] [--rounds <n>]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/execute.hpp"
#include "provider/cldapi/placeholders.hpp"

namespace {

namespace cldapi = zx::skyfold::cldapi;
namespace cf = zx::platform::cfapi;
namespace win32 = zx::platform::win32;
using Clock = std::chrono::steady_clock;

// 2,097,152 bytes, which is also the length of the one buffer that main fills, so a 256 MiB round
// makes 128 calls.
constexpr std::int64_t kBlock = 2 << 20;

// Returns the seconds spent in the writes alone, or -1 when a step fails, a value no steady-clock
// interval can take.
double PlainRound(const std::string& native, const std::string& data, std::int64_t size) {
  int fd = ::open(native.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  // The length is set before the clock starts, just as the placeholder gets its size at creation,
  // so the timed writes need not extend the file.
  if (fd < 0 || ::ftruncate(fd, size) != 0) return -1;
  const auto start = Clock::now();
  for (std::int64_t off = 0; off < size; off += kBlock) {
    // A short write counts as a failure, because the rate is later worked out from the full size.
    if (::pwrite(fd, data.data(), kBlock, off) != kBlock) return -1;
  }
  // Nothing is synced to disk before this reading, so the time covers handing the blocks to the
  // kernel, not their arrival on the device.
  const double seconds = zx::bench::Seconds(Clock::now() - start);
  ::close(fd);
  ::unlink(native.c_str());
  return seconds;
}

// Seconds to fill a fresh placeholder, or the error.
zx::Result<double> TransferRound(cldapi::testing::ConnectedRoot& root, const std::string& name,
                                 const std::string& data, std::int64_t size) {
  const std::u16string wide = *win32::ToWide(name) + u'\0';
  const std::string identity(175, 'i');
  // Built from raw pointers into `wide` and `identity`, so both must outlive the
  // CreatePlaceholders call. The full size is declared here, while the content comes only with the
  // transfers below.
  auto record = cldapi::FillCreatePlaceholderInfo(wide.c_str(), std::chrono::system_clock::now(), size,
                                                  win32::FILE_ATTRIBUTE_NORMAL, cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC,
                                                  identity.data(), static_cast<std::uint32_t>(identity.size()));
  if (auto created = cldapi::CreatePlaceholders(cldapi::testing::kConnectedRoot, &record, 1, 0, {}); !created) {
    return zx::fail(created.error());
  }
  const auto path = *win32::ToWide(root.Path(name));
  // Attribute access is enough, since the handle only serves to obtain and release the transfer
  // key; the data goes in through the keys in `op`.
  win32::HANDLE h = win32::CreateFileW(path.c_str(), win32::FILE_READ_ATTRIBUTES,
                                win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
                                win32::OPEN_EXISTING, 0, nullptr);
  if (h == win32::INVALID_HANDLE_VALUE) return zx::fail("cannot open the placeholder");
  auto transferKey = cldapi::GetTransferKey(h);
  if (!transferKey) return zx::fail(transferKey.error());
  // Joins the root's connection key with this file's transfer key, so the root must be connected
  // first. One `op` serves every block of the round.
  const auto op = cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_DATA, cldapi::CbKeys{root.key, *transferKey, 0});
  cldapi::OpParamTransferData params;
  params.BufferAddr = data.data();
  params.Length = kBlock;
  const auto start = Clock::now();
  // Only the offset changes between calls: 0, 2097152, 4194304 and so on, with the same buffer
  // each time.
  for (params.Offset = 0; params.Offset < size; params.Offset += kBlock) {
    if (auto sent = cldapi::CfExecuteTransferData(op, params); !sent) return zx::fail(sent.error());
  }
  // Taken before the key release, close and removal, so that cleanup does not count against the
  // transfer.
  const double seconds = zx::bench::Seconds(Clock::now() - start);
  (void)cldapi::ReleaseTransferKey(h, *transferKey);
  win32::CloseHandle(h);
  (void)zx::platform::fs::Remove(root.Path(name));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256, rounds = 3;
  zx::bench::Args commandLine("Fills a placeholder through CfExecuteTransferData in 2 MiB blocks, beside plain writes");
  commandLine.Number("--mib", mib, "size of the placeholder in MiB", 1, 1 << 20).Number("--rounds", rounds, "rounds of each, the best taken");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  // Widened before the shift, so the arithmetic is done in 64 bits: 256 becomes 268435456.
  const std::int64_t size = static_cast<std::int64_t>(mib) << 20;
  cldapi::testing::ConnectedRoot root;
  if (auto connected = root.Connect(); !connected) return zx::bench::Fail(connected.error().message());
  const std::string data = zx::bench::RandomBytes(kBlock, 87);
  const std::string plainFile = root.win.N("Users/u1/Zembrix-u1/plain.bin");

  // Start values above any real time, so the first round replaces both.
  double plain = 1e300, transfer = 1e300;
  // The two sides alternate within a round, so a slow spell of the machine is less likely to hit
  // just one of them.
  for (std::size_t r = 0; r < rounds; ++r) {
    const double p = PlainRound(plainFile, data, size);
    if (p < 0) return zx::bench::Fail("plain writes failed");
    plain = std::min(plain, p);
    auto t = TransferRound(root, fmt::format("big{}.bin", r), data, size);
    if (!t) return zx::bench::Fail(t.error().message());
    transfer = std::min(transfer, *t);
  }
  const double mibs = static_cast<double>(mib);
  fmt::print("CfExecuteTransferData: {} MiB in 2 MiB blocks in {:.3f} s, {:.0f} MiB/s\n", mib, transfer, mibs / transfer);
  fmt::print("pwrite of the same blocks (limit): {} MiB in {:.3f} s, {:.0f} MiB/s\n", mib, plain, mibs / plain);
  // Both sides move the same size, so the ratio of rates is the inverse ratio of times: 0.10 s
  // plain against 0.125 s transferred gives 80 %.
  fmt::print("ratio: {:.0f} % of the plain rate (goal: at least 80 %)\n", 100.0 * plain / transfer);
  return 0;
}
