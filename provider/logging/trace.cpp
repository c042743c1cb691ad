#include "provider/logging/trace.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "common/duration.hpp"
#include "common/hex.hpp"

namespace zx::skyfold::logging {
namespace {

// Bytes of the cryptographic random source, drawn a few thousand at a time: a trace is made for
// every notification and callback, and one call of the source costs more than the rest of it.
class RandomBytes {
 public:
  bool Take(std::span<std::uint8_t> out) {
    if (out.size() > pool_.size()) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    if (pool_.size() - used_ < out.size()) {
      if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return false;
      used_ = 0;
    }
    std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    // Bytes handed out are not kept.
    std::fill_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), std::uint8_t{0});
    used_ += out.size();
    return true;
  }

 private:
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

// `bytes` random bytes as hexadecimal, of which the first `digits` are kept.
zx::Result<std::string> RandomHex(std::size_t bytes, std::size_t digits) {
  thread_local RandomBytes source;
  std::vector<std::uint8_t> buf(bytes);
  if (!source.Take(buf)) return zx::fail("failed to generate random string");
  return hex::encode(buf).substr(0, digits);
}

}  // namespace

zx::Result<std::string> RandomTrace(TracePrefix prefix) {
  auto digits = RandomHex(randomTraceLength, randomTraceLength);
  if (!digits) return std::unexpected(digits.error());
  return std::string(prefix) + "-" + *digits;
}

std::string ChainTrace(std::string_view trace, TraceEvent event) {
  if (trace.find(event) != std::string_view::npos) return std::string(trace);
  return std::string(trace) + "-" + std::string(event);
}

zx::Result<std::string> RandomString() { return RandomHex(5, 5); }

std::chrono::milliseconds SinceMs(std::chrono::steady_clock::time_point start) {
  return RoundToMillisecond(std::chrono::steady_clock::now() - start);
}

std::chrono::milliseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  constexpr std::int64_t kHalf = 500'000, kMs = 1'000'000;
  std::int64_t ms = ns >= 0 ? (ns + kHalf) / kMs : -((-ns + kHalf) / kMs);
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds TraceStepMessage(const zx::log::Entry& entry, const TraceStart& start,
                                           std::string_view message) {
  auto elapsed = SinceMs(start.time);
  entry.WithField("elapsed", duration::format(elapsed)).Log(zx::log::Level::Trace, message, start.location);
  return elapsed;
}

void LogReason(const zx::Context& ctx, const zx::log::Entry& entry, std::string_view message,
               std::source_location loc) {
  zx::log::Entry e = entry;
  if (auto cause = ctx.done() ? ctx.cause() : std::nullopt) e = e.WithField("reason", cause->message());
  e.Log(zx::log::Level::Info, message, loc);
}

}  // namespace zx::skyfold::logging
