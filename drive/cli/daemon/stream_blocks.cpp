/*
 * Streams the blocks of one file version over a websocket on "/stream_blocks". The headers and the
 * user are looked up once to decide on the upgrade and again when the connection is served. For an
 * accepted connection handleStreamBlockWS runs the download on a thread of its own, while the
 * calling thread sends pings and waits for an error. The two share the connection's context, which
 * ends both, and a channel that carries the download's error back.
 */
#include "drive/cli/daemon/stream_blocks.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/channel.hpp"
#include "common/utf8.hpp"
#include "drive/cli/daemon/frame.hpp"
#include "drive/cli/daemon/ws.hpp"
#include "drive/filesync_daemon/csclient/block_streamer.hpp"
#include "drive/filesync_daemon/logging/panic_guard.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::daemon {
namespace {

constexpr std::string_view kStreamFailed = "error occurred while streaming blocks";

// The header name goes into the message for a missing value, and the word in what goes into the
// one for a bad UUID, as in "failed to convert file UUID abc to ID". A header that is present but
// empty counts as missing.
Result<collection::ID> uuidHeader(const net::WsRequestInfo& r, std::string_view name, std::string_view what) {
  auto text = headerValue(r, name);
  if (text.empty()) return fail(fmt::format("{} not found in the header", name));
  auto id = collection::UUIDToID(text);
  if (!id) return std::unexpected(id.error().wrap(fmt::format("failed to convert {} UUID {} to ID", what, text)));
  return *id;
}

// The log and the client get the same message, with a newline added to the body.
net::WsAdmission refusal(int status, const Error& err) {
  logErr(err).Warn("");
  return net::WsAdmission(status, err.message() + "\n");
}

struct userLookup {
  streamRequest request;
  std::shared_ptr<FilesyncUserI> user;
};

// Headers, then the user; a failure carries the status it is refused with.
std::expected<userLookup, std::pair<int, Error>> lookUp(const net::WsRequestInfo& info, UserStoreI& store) {
  // Headers come first, so the store is not asked on behalf of a malformed request, and those
  // failures are 400. A store failure gets its status from statusOf.
  auto req = verifyStreamRequestHeader(info);
  if (!req) return std::unexpected(std::pair{400, req.error().wrap("failed to verify stream request header")});
  // The store is asked with the lower-cased ID, so "Alice@x" and "alice@x" reach the same user.
  // The error text and the returned request keep the spelling of the header.
  auto user = store.GetUser(utf8::ToLower(req->userID));
  if (!user) {
    return std::unexpected(
        std::pair{statusOf(user.error()), user.error().wrap(fmt::format("failed to get user {} from user store", req->userID))});
  }
  return userLookup{std::move(*req), std::move(*user)};
}

Status handleStreamBlockWS(std::shared_ptr<net::WsConnection> conn, const userLookup& found,
                           std::chrono::milliseconds pingPeriod) {
  const auto& req = found.request;
  const std::string trace = util::RandString(8, req.userID);
  auto entry = logging::UserField(req.userID)
                   .WithField("requestID", req.requestID)
                   .WithField("collID", req.collID.String())
                   .WithField("fileID", req.fileID.String())
                   .WithField("fileVersion", req.fileVersion.String())
                   .WithField("trace", trace);

  auto record = NewConnWithContext(conn, {}, req.userID);
  // The one slot lets an error be left here before anybody is receiving, as happens below when
  // there is no server connection.
  auto errChan = std::make_shared<Channel<Error>>(1);
  auto streamer = std::make_shared<csclient::BlockStreamer>(record->stopper.Ctx, record->stopper.CancelCauseFunc,
                                                            req.requestID, conn);
  // This copy of the pointer, also captured by the task, keeps the client alive for as long as the
  // download uses it.
  std::shared_ptr<csclient::CSClientI> ws = found.user->WS();
  // The error takes the same way as one from the download: the first receive in the loop finds it,
  // tells the client and closes the stream. No thread is started in this case.
  if (!ws) {
    (void)errChan->try_send(Error("no connection to the collection server"));
  }
  std::thread task;
  if (ws) {
    collection::GetCollFunc getColl = [user = found.user](const collection::ID& id) { return user->Collection(id); };
    // Everything is captured by value, req included although it is a reference here, so the thread
    // holds nothing that belongs to this function's frame.
    task = std::thread([ctx = record->stopper.Ctx, errChan, req, ws, getColl, trace, streamer] {
      csclient::BlockDownloadAndStreaming(ctx, *errChan, req.collID, req.fileID, req.fileVersion, *ws, getColl, trace,
                                          *streamer);
    });
  }
  // The download watches the connection's context, which every way out of the loop has ended
  // or ends here, so the task is over soon after.
  struct joiner {
    std::thread& t;
    util::CancelCtx& stopper;
    ~joiner() {
      // Cancelling has to come before the join, or the join would wait for a download that nobody
      // has told to stop. Leaving without the join would destroy a joinable std::thread, which
      // terminates the process.
      stopper.CancelCauseFunc();
      if (t.joinable()) t.join();
    }
  } join{task, record->stopper};

  const Context& ctx = record->stopper.Ctx;
  while (true) {
    // Each pass waits at most one ping period, or less if the connection's context ends.
    auto tick = with_timeout(ctx, pingPeriod);
    auto err = errChan->receive(tick.ctx);
    if (err) {
      entry.WithError(*err).Error(kStreamFailed);
      // The reason is written before the close, while the client can still receive it.
      streamer->WriteErrMsg(kStreamFailed, *err);
      if (auto st = streamer->Close(); !st) {
        entry.WithField("streamerID", streamer->GetStreamerID()).WithError(st.error()).Error("failed to close BlockStreamer");
      } else {
        entry.WithField("streamerID", streamer->GetStreamerID()).Info("BlockStreamer websocket closed");
      }
      return std::unexpected(*err);
    }
    // The context has ended without an error in hand, which counts as a normal finish. If it has
    // not ended, the wait simply ran out and a ping is due.
    if (ctx.done()) return {};
    streamer->WritePing();
  }
}

}  // namespace

Result<streamRequest> verifyStreamRequestHeader(const net::WsRequestInfo& r) {
  streamRequest out;
  out.userID = std::string(headerValue(r, "x-user-id"));
  if (out.userID.empty()) return fail("x-user-id not found in the header");
  out.requestID = std::string(headerValue(r, "x-request-id"));
  if (out.requestID.empty()) return fail("x-request-id not found in the header");
  auto coll = uuidHeader(r, "x-coll-uuid", "collection");
  if (!coll) return std::unexpected(coll.error());
  out.collID = *coll;
  auto file = uuidHeader(r, "x-file-uuid", "file");
  if (!file) return std::unexpected(file.error());
  out.fileID = *file;
  auto version = headerValue(r, "x-file-version");
  if (version.empty()) return fail("x-version not found in the header");
  // The version is not a UUID like the two IDs before it but URL-safe base64 of its raw bytes.
  auto bytes = base64::decode(version, base64::Variant::url);
  if (!bytes) return std::unexpected(bytes.error().wrap(fmt::format("failed to decode version string {}", version)));
  out.fileVersion = collection::ToVersion(*bytes);
  return out;
}

std::shared_ptr<net::WsUpgrade> ServeStreamBlocks(net::HttpServer& router, UserStoreI& userStore,
                                                  std::string allowedOrigin, std::chrono::milliseconds pingPeriod,
                                                  std::chrono::milliseconds pongWait) {
  // Both lambdas keep a reference to the user store, so the store must outlive the route. A result
  // of 0 lets the upgrade go ahead.
  auto check = [&userStore](const net::WsRequestInfo& info) -> net::WsAdmission {
    auto found = lookUp(info, userStore);
    if (!found) return refusal(found.error().first, found.error().second);
    return 0;
  };
  auto serve = [&userStore, pingPeriod](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo& info) {
    logging::SingleStackTrace(logErr(std::nullopt), [&] {
      // Checked before the upgrade; a user dropped since then ends the stream with the reason.
      auto found = lookUp(info, userStore);
      if (!found) {
        // The upgrade has already happened, so an HTTP status can no longer be sent and the reason
        // travels in the close frame.
        logErr(found.error().second).Warn("");
        (void)conn->write_close(net::kWsCloseInternalError,
                                fmt::format("{}: {}", kStreamFailed, found.error().second.message()));
        return;
      }
      if (auto st = handleStreamBlockWS(std::move(conn), *found, pingPeriod); !st) logErr(st.error()).Warn("");
    });
  };
  return registerWebSocket(router, "/stream_blocks", std::move(allowedOrigin), pongWait, check, serve);
}

}  // namespace zx::daemon
