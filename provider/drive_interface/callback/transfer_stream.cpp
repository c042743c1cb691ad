#include "provider/drive_interface/callback/transfer_stream.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "proto/stream_block.pb.h"
#include "provider/cldapi/check.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/cldapi/execute.hpp"
#include "provider/drive_interface/callback/hydrate.hpp"
#include "provider/drive_interface/drivehttp/stream.hpp"

namespace zx::skyfold::callback {

namespace cf = platform::cfapi;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kUnit = static_cast<std::int64_t>(drivehttp::kStreamBlockUnit);

bool canceledByUser(const zx::Error& err) { return cldapi::HasPlatformCode(err, kTransferCanceledByUser); }

// One frame of the stream, its block a view into the frame: the block goes into the file from
// the frame as it was received, with no copy of its own.
struct blockFrame {
  std::int64_t index = 0;
  std::string_view data;
  bool last = false;
};

// The frame's StreamBlockEvent fields, decoded as the message's own parser does (a field given
// twice keeps its last value, unknown fields are skipped), but without copying the block out.
std::optional<blockFrame> decodeFrame(std::string_view frame) {
  using google::protobuf::internal::WireFormatLite;
  using Event = ::filesync_daemon::StreamBlockEvent;
  constexpr auto tagOf = [](int field, WireFormatLite::WireType type) { return WireFormatLite::MakeTag(field, type); };
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                            static_cast<int>(frame.size()));
  blockFrame out;
  while (const std::uint32_t tag = in.ReadTag()) {
    std::uint64_t number = 0;
    std::uint32_t length = 0;
    if (tag == tagOf(Event::kBlockOffsetFieldNumber, WireFormatLite::WIRETYPE_VARINT)) {
      if (!in.ReadVarint64(&number)) return std::nullopt;
      out.index = static_cast<std::int64_t>(number);
    } else if (tag == tagOf(Event::kIsLastBlockFieldNumber, WireFormatLite::WIRETYPE_VARINT)) {
      if (!in.ReadVarint64(&number)) return std::nullopt;
      out.last = number != 0;
    } else if (tag == tagOf(Event::kBlockDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      if (!in.ReadVarint32(&length)) return std::nullopt;
      const auto at = static_cast<std::size_t>(in.CurrentPosition());
      if (length > frame.size() - at || !in.Skip(static_cast<int>(length))) return std::nullopt;
      out.data = frame.substr(at, length);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  if (!in.ConsumedEntireMessage()) return std::nullopt;
  return out;
}

}  // namespace

blockPlacement::blockPlacement(std::int64_t requiredLength)
    : required_(requiredLength), blocks_(std::max<std::int64_t>(0, (requiredLength + kUnit - 1) / kUnit)) {}

zx::Result<std::int64_t> blockPlacement::admit(std::int64_t index, std::size_t length) {
  const auto size = static_cast<std::int64_t>(length);
  if (index < 0 || index >= blocks_)
    return zx::fail(fmt::format("block {} lies outside a file of {} bytes", index, required_));
  const std::int64_t offset = index * kUnit;
  if (offset + size > required_)
    return zx::fail(fmt::format("block {} of {} bytes reaches past the file's {} bytes", index, size, required_));
  if (size != kUnit && offset + size != required_)
    return zx::fail(fmt::format("block {} of {} bytes is neither a whole unit nor the file's end", index, size));
  if (!seen_.insert(index).second) return zx::fail(fmt::format("block {} arrived twice", index));
  return offset;
}

zx::Status transferBlocks(net::WsConnection& conn, usercontext::HydrateJob& job, const zx::log::Entry& logEntry,
                          Clock::time_point start) {
  // No close frame: the drive client learns the end from "done" or from the closed connection.
  struct closeOnExit {
    net::WsConnection& conn;
    ~closeOnExit() { (void)conn.close(); }
  } closer{conn};
  // A cancelled job lets go of the stream at once, rather than after the next frame.
  auto closeOnCancel = job.Ctx.on_done([&conn] { (void)conn.close(); });
  logEntry.WithField("requiredLength", job.RequiredLength)
      .WithField("blockSize", static_cast<std::int64_t>(kUnit))
      .Trace("[Callback] starting data transfer");
  // The connection answers each ping with a pong that carries its payload.
  conn.set_ping_handler([&conn](std::string_view) { (void)conn.set_read_deadline(Clock::now() + kStreamReadTimeout); });

  blockPlacement placement(job.RequiredLength);
  std::int64_t total = 0;
  for (bool last = false; !last;) {
    if (auto st = conn.set_read_deadline(Clock::now() + kStreamReadTimeout); !st)
      return zx::fail(st.error().wrap("failed to set read deadline on websocket connection"));
    const auto readStart = Clock::now();
    auto message = conn.read_message();
    if (!message && job.Ctx.done()) {
      logEntry.Info("[Callback] hydrate job was cancelled before processing");
      return {};
    }
    if (!message) return zx::fail(message.error().wrap("failed to read message from websocket connection"));
    const auto event = decodeFrame(message->data);
    if (!event) return zx::fail("failed to unmarshal stream block event");
    logEntry.WithField("elapsedRead", zx::MillisSince(readStart)).Trace("[Callback] received block event");
    last = event->last;
    const std::string_view data = event->data;
    if (data.empty()) {
      // An empty file streams as one empty terminal block: nothing to write.
      if (last) break;
      logEntry.Error("[Callback] received empty block data");
      return zx::fail("received empty block data");
    }
    if (job.Ctx.done()) {
      logEntry.Info("[Callback] hydrate job was cancelled before processing");
      return {};
    }
    auto offset = placement.admit(event->index, data.size());
    if (!offset) {
      logEntry.WithError(offset.error()).Error("[Callback] misplaced block in stream");
      return zx::fail(offset.error().wrap("misplaced block in stream"));
    }
    cldapi::OpParamTransferData params;
    params.BufferAddr = data.data();
    params.Offset = *offset;
    params.Length = static_cast<std::int64_t>(data.size());
    const auto writeStart = Clock::now();
    auto written =
        cldapi::CfExecuteTransferData(cldapi::NewOpInfo(cf::CF_OPERATION_TYPE_TRANSFER_DATA, job.CbKeys), params);
    const auto elapsedTransfer = zx::MillisSince(writeStart);
    if (!written && canceledByUser(written.error())) {
      logEntry.Info("[Callback] data transfer was canceled by user");
      return {};
    }
    if (!written) return zx::fail(written.error().wrap("CfExecuteTransferData failed"));
    total += params.Length;
    if (job.OutOfBand) {
      if (auto st = cldapi::CfReportProviderProgress(job.CbKeys, total, job.RequiredLength); !st)
        logEntry.WithError(st.error()).Warn("[ReportProgress] failed");
    }
    logEntry.WithField("blockOffset", event->index)
        .WithField("writeAt", *offset)
        .WithField("bytesRead", params.Length)
        .WithField("totalTransferred", total)
        .WithField("elapsedTransfer", elapsedTransfer)
        .WithField("percentComplete",
                   job.RequiredLength > 0 ? static_cast<double>(total) / static_cast<double>(job.RequiredLength) * 100
                                          : 100.0)
        .Trace("[Callback] chunk transferred");
  }
  if (auto st = conn.write_message(net::kWsText, "done"); !st)
    logEntry.WithError(st.error()).Error("[STREAM_FILE] failed to write done message");
  if (total == job.RequiredLength) {
    logEntry.WithField("elapsed", std::chrono::duration<double>(Clock::now() - start).count())
        .Info("[Callback] Data transfer done");
    return {};
  }
  logEntry.WithField("actualLength", total)
      .WithField("requiredLength", job.RequiredLength)
      .Error("[Callback] transferred bytes doesn't match required length");
  return zx::fail(fmt::format("content length mismatch. expected: {}, got: {}", job.RequiredLength, total));
}

}  // namespace zx::skyfold::callback
