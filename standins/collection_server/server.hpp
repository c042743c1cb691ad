#pragma once

// A stand-in for the collection server: a loopback WebSocket "/collection_ws" whose binary
// frames are signed envelopes, each answered by one message under the envelope's request id.
// Every envelope is verified before any handler sees it. Method handlers are registered one
// group at a time; fault hooks let tests break the connection in the ways a real server does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/tls/tls_front.hpp"

namespace collection {
class FSEnvelope;
class FSRequest;
class FSMessage;
class FSMessage_Notification;
}  // namespace collection

namespace zx::collserver {

// What a handler sees of a verified request.
struct RequestContext {
  const ::collection::FSEnvelope& envelope;
  // The handler may take what it keeps out of the request (a block's data) rather than copy it.
  ::collection::FSRequest& request;
  std::string userID;
  std::string deviceID;  // empty for the plain form
  std::uint64_t session = 0;
  // An export request (its envelope names a data export of the signing administrator): the
  // users whose collections it reads, lower case; only the one it acts for when it names one
  // in for_user, who is then also `userID`. Its reads need no role signature.
  std::optional<std::set<std::string>> exportUsers;
};

// Gives the answer; the server fills its type and request id.
using MethodHandler = std::function<::collection::FSMessage(const RequestContext&)>;

// An answer with this status and, when there is one, the reason.
::collection::FSMessage StatusAnswer(int status, std::string text = {});

class CollectionServer {
 public:
  struct Impl;

  // Listens on 127.0.0.1:port (0 picks a free port).
  static Result<std::unique_ptr<CollectionServer>> Start(KeyDirectory keys, std::uint16_t port = 0);
  // The same with a key directory shared with another side of the stand-in (its HTTP interface),
  // so that users and devices registered there sign here too.
  static Result<std::unique_ptr<CollectionServer>> Start(std::shared_ptr<KeyDirectory> keys, std::uint16_t port = 0);
  ~CollectionServer();
  CollectionServer(const CollectionServer&) = delete;
  CollectionServer& operator=(const CollectionServer&) = delete;

  // Closes every connection and joins every thread. Safe to call more than once.
  void Stop();
  std::uint16_t Port() const;
  // "ws://127.0.0.1:<port>"
  std::string URL() const;
  KeyDirectory& Keys();
  std::shared_ptr<KeyDirectory> SharedKeys();

  // Serves "/collection_ws" over TLS as well, on a port of its own, with this certificate.
  Status ServeTLS(const standins::tls::TestCertificate& certificate);
  // "wss://127.0.0.1:<port>", empty until ServeTLS.
  std::string TLSURL() const;

  // Serves a method; a method nobody serves is answered SERVER_ERROR.
  void Handle(int method, MethodHandler handler);
  // Puts every handler call of a verified request through `around`, which calls the handler it
  // is given (the stand-in's journal records around it).
  using HandlerCall = std::function<::collection::FSMessage(const RequestContext&, const MethodHandler&)>;
  void AroundHandlers(HandlerCall around);
  // Calls the handler of the request's method directly, as a replayed request reaches it:
  // nothing verified, counted or put through `around`.
  ::collection::FSMessage CallHandler(const RequestContext& ctx);

  // ---- fault hooks ----
  // Answers the next `times` verified requests of a method (all when negative) with this status.
  void ForceStatus(int method, int status, int times = -1);
  // Keeps the answers of a method back until Release; what the requests ask is done at once.
  void Withhold(int method);
  // Leaves the requests of a method unhandled until Release, so nothing they ask has happened yet.
  void HoldRequests(int method);
  void Release(int method);
  // Sends the answers of a method this much later.
  void Delay(int method, std::chrono::milliseconds delay);
  // Closes every open connection at once.
  void DropConnections();
  // Stops reading connections, so pings go unanswered and requests wait.
  void SilenceConnections(bool silent);
  // Sends, before every answer, a copy under a request id nobody asked with.
  void AnswerUnknownIDs(bool on);
  // Refuses upgrades with this HTTP status (0 accepts again).
  void RefuseUpgrades(int status);
  // Pushes a notification to every open connection.
  void PushNotification(const ::collection::FSMessage_Notification& notification);
  // Pushes a notification to one connection (a RequestContext's session) without waiting for it
  // to go out; false when the connection is gone.
  bool PushNotificationTo(std::uint64_t session, const ::collection::FSMessage_Notification& notification);
  // Pushes n notifications (sequence numbers 1..n) to every open connection.
  void FloodNotifications(std::size_t n);

  // ---- observations ----
  std::size_t UpgradeAttempts() const;
  // Connections that reached the wss:// port, whether or not their TLS handshake succeeded.
  std::size_t TLSConnectionsAccepted() const;
  std::size_t OpenConnections() const;
  // Connections that were ever opened (upgraded and being served).
  std::size_t ConnectionsServed() const;
  // Verified requests of a method that reached the dispatch (handler or forced status).
  std::size_t Received(int method) const;
  // Open connections that sent a verified request of the user (letter case aside), and of the
  // device when one is named.
  std::vector<std::uint64_t> SessionsOf(const std::string& userID, const std::string& deviceID = {}) const;
  // The newest kFrameLogLimit frames that arrived, verified or not, as sent, oldest first; one
  // larger than kRecordedFrameLimit (a block upload) is listed empty, so that the record never
  // holds the blocks a second time.
  static constexpr std::size_t kRecordedFrameLimit = 64 * 1024;
  static constexpr std::size_t kFrameLogLimit = 4096;
  std::vector<std::string> Frames() const;
  // Whether frames are kept for Frames() (from the start, until turned off).
  void RecordFrames(bool on);
  // Waits (up to the limit) until pred holds; pred is checked after every change.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  explicit CollectionServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::collserver
