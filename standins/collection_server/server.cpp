#include "standins/collection_server/server.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "common/net/http_server.hpp"
#include "common/net/websocket.hpp"
#include "common/overwrite.hpp"
#include "common/ring_log.hpp"
#include "common/utf8.hpp"
#include "common/workers.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/laid_field.hpp"
#include "standins/collection_server/signature_checks.hpp"

namespace zx::collserver {

using ::collection::FSEnvelope;
using ::collection::FSMessage;
using ::collection::FSRequest;

FSMessage StatusAnswer(int status, std::string text) {
  FSMessage m;
  m.set_status(static_cast<::collection::FSStatus>(status));
  if (!text.empty()) m.set_error_message(std::move(text));
  return m;
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A worker waits while its change is recorded: enough of them that the requests of the other
// connections are checked meanwhile instead of waiting in the queue.
constexpr std::size_t kWorkers = 16;
// Threads that check a request's signatures beside the worker that verifies it, one a request,
// for several requests at once.
constexpr std::size_t kSignatureHelpers = 8;
// Threads reading and writing the connections: a client's frames do not wait behind another's.
constexpr std::size_t kIoThreads = 4;
// A frame this large is most likely a block upload.
constexpr std::size_t kKeepAsideFrom = 256 * 1024;
constexpr std::uint64_t kPlainAPIVersion = 3, kDeviceAPIVersion = 21;

std::string randomID() {
  std::string id(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 16);
  return id;
}

struct Verified {
  FSEnvelope envelope;  // without its signed payload, which is checked where it lies in the frame
  FSRequest request;    // an upload's block data left out, where it was found in the frame
  std::optional<LaidField> blockData;  // where it lies in the frame (no view: the frame moves on)
  std::string deviceID;
};

// The envelope's fields, and its signed payload as a view into the frame.
std::optional<std::string_view> parseEnvelope(std::string_view frame, FSEnvelope& envelope) {
  if (auto payload = FindSoleField(frame, FSEnvelope::kSignedPayloadFieldNumber)) {
    if (!envelope.ParseFromString(Without(frame, *payload))) return std::nullopt;
    return payload->value;
  }
  if (!envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return std::nullopt;
  return envelope.signed_payload();
}

// Parses the request; a block upload's data is only located: the handler takes it out of the
// frame, or the frame's copy, once the request is admitted, so the parse copies no megabytes.
bool parseRequest(std::string_view frame, std::string_view payload, Verified& v) {
  auto upload = FindSoleField(payload, FSRequest::kUploadFieldNumber);
  auto data = upload ? FindSoleField(upload->value, ::collection::FSRequest_Upload::kDataFieldNumber) : std::nullopt;
  if (!data) return v.request.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  if (!v.request.ParseFromString(Without(payload, *upload)) ||
      !v.request.mutable_upload()->ParseFromString(Without(upload->value, *data)))
    return false;
  const auto at = static_cast<std::size_t>(data->value.data() - frame.data());
  v.blockData = LaidField{at, at + data->value.size(), {}};
  return true;
}

// New memory is slow to touch on some machines (a virtual machine's host backs each page as it
// is first written: a few hundred MiB/s a thread, more on several), so a frame is copied into
// the memory that keeps it on several threads.
std::string copyOnThreads(const std::string& from) {
  constexpr std::size_t kParts = 4;
  std::string to;
  ResizeForOverwrite(to, from.size());
  const std::size_t part = (from.size() + kParts - 1) / kParts;
  ForEachOnWorkers(kParts, kParts, [&](std::size_t, std::size_t i) {
    if (const std::size_t at = i * part; at < from.size())
      std::memcpy(to.data() + at, from.data() + at, std::min(part, from.size() - at));
    return true;
  });
  return to;
}

// The frame's own memory becomes the block data: the bytes move to its front.
std::string takeBlockData(std::string frame, const LaidField& data) {
  frame.resize(data.end);
  frame.erase(0, data.begin);
  return frame;
}

// A key that the request itself gives an ACL node: a rekey signs with the new ACL writer key
// beside the one it replaces, before the server has registered it.
std::optional<VerifyKey> introducedACLKey(const FSRequest& req, const ::collection::FSEnvelope_Signature& sig) {
  if (req.method() != ::collection::BULK_UPDATE) return std::nullopt;
  for (const auto& u : req.bulk_update().updated_entries()) {
    if (u.id() != sig.maintainer_id()) continue;
    for (const auto& change : u.changes())
      for (const auto& p : change.new_node_permissions())
        if (p.role() == sig.acl_role() && p.key().key_version() == sig.key_version()) return VerifyKeyOf(p.key());
  }
  return std::nullopt;
}

FSMessage unserved(int method) {
  return StatusAnswer(::collection::SERVER_ERROR,
                      fmt::format("method {} is not served here",
                                  ::collection::FSMethod_Name(static_cast<::collection::FSMethod>(method))));
}

// Walks an envelope's steps in the order the client builds it, up to the first refusal that
// needs no signature check, and leaves the signatures to check in `checks` in the same order:
// a refusal stands only when every check before it verifies.
std::optional<FSMessage> planVerify(const KeyDirectory& keys, std::string_view frame, Verified& v,
                                    std::vector<SignatureCheck>& checks) {
  auto parsed = parseEnvelope(frame, v.envelope);
  if (!parsed) return StatusAnswer(::collection::MALFORMED_REQUEST, "envelope does not parse");
  const auto& env = v.envelope;
  const std::string& user = env.user_id();
  const std::string_view signedPayload = *parsed;

  auto split = [&](const VerifyKey& key) -> std::optional<std::pair<std::string_view, std::string_view>> {
    std::size_t n = SignatureLength(key.protocol);
    if (n == 0 || signedPayload.size() < n) return std::nullopt;
    return std::pair{signedPayload.substr(0, n), signedPayload.substr(n)};
  };
  auto check = [&](VerifyKey key, std::string_view message, std::string_view signature, std::string_view refusal) {
    if (!HasHalves(key.protocol)) {
      checks.push_back(SignatureCheck{std::move(key), message, signature, refusal});
      return;
    }
    checks.push_back(SignatureCheck{key, message, signature, refusal, SignatureHalf::kEd25519});
    checks.push_back(SignatureCheck{std::move(key), message, signature, refusal, SignatureHalf::kP256});
  };

  std::string_view base;
  std::string_view payload;
  if (!env.device_id().empty()) {
    v.deviceID = env.device_id();
    auto dkey = keys.DeviceKey(user, v.deviceID, env.device_key_version());
    if (!dkey) return StatusAnswer(::collection::UNAUTHORIZED, "unknown device key");
    auto parts = split(*dkey);
    if (!parts) return StatusAnswer(::collection::MALFORMED_REQUEST, "signed payload too short");
    std::tie(base, payload) = *parts;
    const bool deviceExpired = dkey->expired;
    check(std::move(*dkey), payload, base, "device signature does not verify");
    auto ukey = keys.UserKey(user, env.user_key_version());
    if (!ukey) return StatusAnswer(::collection::UNAUTHORIZED, "unknown user key");
    const bool userExpired = ukey->expired;
    check(std::move(*ukey), base, env.user_signature(), "user signature does not verify");
    if (deviceExpired) return StatusAnswer(::collection::EXPIRED_DEVICE_KEY, "device key expired");
    if (userExpired) return StatusAnswer(::collection::EXPIRED_USER_KEY, "user key expired");
  } else {
    auto ukey = keys.UserKey(user, env.user_key_version());
    if (!ukey) return StatusAnswer(::collection::UNAUTHORIZED, "unknown user key");
    auto parts = split(*ukey);
    if (!parts) return StatusAnswer(::collection::MALFORMED_REQUEST, "signed payload too short");
    std::tie(base, payload) = *parts;
    const bool userExpired = ukey->expired;
    check(std::move(*ukey), payload, base, "user signature does not verify");
    if (userExpired) return StatusAnswer(::collection::EXPIRED_USER_KEY, "user key expired");
  }
  if (!parseRequest(frame, payload, v))
    return StatusAnswer(::collection::MALFORMED_REQUEST, "request does not parse");
  // The request names the form that signed it: api_version 21 with a device, 3 without; a
  // device-signed request (but an export's) carries an id of its own, the request id unless it
  // names something else there.
  const std::uint64_t formVersion = v.deviceID.empty() ? kPlainAPIVersion : kDeviceAPIVersion;
  if (v.request.api_version() != formVersion)
    return StatusAnswer(::collection::MALFORMED_REQUEST,
                        fmt::format("api_version {} does not match the envelope's form, which needs {}",
                                    v.request.api_version(), formVersion));
  if (!v.deviceID.empty() && env.data_export_id().empty() && v.request.id().empty())
    return StatusAnswer(::collection::MALFORMED_REQUEST, "a device-signed request carries its id");

  for (const auto& sig : env.signatures()) {
    std::optional<VerifyKey> key;
    if (!sig.group_id().empty()) key = keys.GroupKey(sig.group_id(), sig.key_version());
    else if (sig.has_acl_role()) {
      key = keys.ACLKey(sig.maintainer_id(), sig.acl_role(), sig.key_version());
      if (!key) key = introducedACLKey(v.request, sig);
    }
    else if (sig.has_collection_role())
      key = keys.RoleKey(v.request.collection_id(), sig.collection_role(), sig.key_version());
    if (!key) return StatusAnswer(::collection::UNAUTHORIZED, "unknown signing key");
    check(std::move(*key), base, sig.signature(), "signature does not verify");
  }
  return std::nullopt;
}

// Checks an envelope the way the client builds it; the refusal names the failing step. The
// request is parsed before its signatures are checked, which it would reach only past them, so
// that every check runs at once; what parsing found decides nothing until they verify.
std::variant<Verified, FSMessage> verify(const KeyDirectory& keys, SignatureCheckers& checkers, std::string_view frame) {
  Verified v;
  std::vector<SignatureCheck> checks;
  auto refusal = planVerify(keys, frame, v, checks);
  if (const auto* failed = checkers.FirstFailing(checks))
    return StatusAnswer(::collection::UNAUTHORIZED, std::string(failed->refusal));
  if (refusal) return std::move(*refusal);
  return v;
}

}  // namespace

struct CollectionServer::Impl {
  explicit Impl(std::shared_ptr<KeyDirectory> k) : keys(std::move(k)) {}

  struct Work {
    std::uint64_t session;
    std::string frame;
    bool released = false;  // held back by HoldRequests, already counted
  };
  struct Outgoing {
    std::uint64_t session;
    std::string bytes;
  };
  struct Delayed {
    SteadyTime due;
    Outgoing out;
  };

  std::shared_ptr<KeyDirectory> keys;
  SignatureCheckers checkers{kSignatureHelpers};
  // One HTTP server on the port, so that HTTPS-style routes can join the WebSocket later.
  std::unique_ptr<net::HttpServer> http;
  std::shared_ptr<net::WsUpgrade> ws;
  std::unique_ptr<standins::tls::TLSFront> tls;  // wss:// in front of the same server, once asked for

  mutable std::mutex mu;
  std::condition_variable cv;        // delays, silence, stop
  // The work queue's own: a request wakes one worker, not every thread that waits on cv.
  std::condition_variable queued;
  std::condition_variable changed;   // observations, for WaitFor
  bool stopping = false;
  bool silent = false;
  bool recordFrames = true;
  bool unknownIDs = false;
  int refuseStatus = 0;
  std::size_t upgradeAttempts = 0;
  std::uint64_t nextSession = 1;
  std::map<std::uint64_t, std::shared_ptr<net::WsConnection>> sessions;
  struct Sender {
    std::string user;  // lower-cased
    std::string device;
  };
  std::map<std::uint64_t, Sender> senders;  // session -> who its verified requests came from
  std::map<int, MethodHandler> handlers;
  HandlerCall around;
  std::map<int, std::pair<int, int>> forced;  // method -> (status, times left; negative: always)
  std::map<int, std::chrono::milliseconds> delays;
  std::map<int, std::vector<Outgoing>> held;
  std::map<int, bool> withheld;
  std::map<int, std::vector<Work>> heldRequests;
  std::map<int, bool> holdingRequests;
  std::map<int, std::size_t> received;
  RingLog<std::string> frames{kFrameLogLimit};
  std::deque<Work> queue;
  std::vector<Delayed> delayed;
  std::vector<std::thread> workers;
  std::thread delayer;

  void touched() { changed.notify_all(); }

  void serve(std::shared_ptr<net::WsConnection> conn) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = nextSession++;
      sessions[id] = conn;
    }
    touched();
    bool heard = false;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !silent; });
      heard = !stopping;
    }
    if (heard) {
      // The connection's thread queues each frame itself: a reading thread between it and the
      // workers would add a hand-off to every request.
      auto ended = std::make_shared<std::promise<void>>();
      auto done = ended->get_future();
      conn->read_each(
          [this, id](net::WsMessage m) {
            arrived(id, std::move(m));
            return true;
          },
          [ended](const Error&) { ended->set_value(); });
      done.wait();
      // A silenced connection stays open, unread, until it is heard again or the server stops.
      std::unique_lock lock(mu);
      if (silent) cv.wait(lock, [&] { return stopping || !silent; });
    }
    {
      std::lock_guard lock(mu);
      sessions.erase(id);
      senders.erase(id);
    }
    touched();
  }

  // On the connection's thread: queues a frame for the workers.
  void arrived(std::uint64_t session, net::WsMessage m) {
    if (m.type != net::kWsBinary) return;
    {
      std::lock_guard lock(mu);
      if (recordFrames) frames.push(m.data.size() <= kRecordedFrameLimit ? m.data : std::string());
      queue.push_back(Work{session, std::move(m.data)});
    }
    queued.notify_one();
    touched();
  }

  // Hands the answer to the connection's thread and goes on: a worker that waited for the frame
  // to go out would keep the next request waiting behind one connection's write.
  void send(Outgoing out) {
    std::shared_ptr<net::WsConnection> conn;
    {
      std::lock_guard lock(mu);
      if (auto it = sessions.find(out.session); it != sessions.end()) conn = it->second;
    }
    if (conn) conn->write_async(net::kWsBinary, std::move(out.bytes), [](const Status&) {});
  }

  void work() {
    while (true) {
      Work w;
      {
        std::unique_lock lock(mu);
        queued.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        w = std::move(queue.front());
        queue.pop_front();
      }
      process(w);
    }
  }

  // An export request reads as the users its export opens, and as the one it acts for when it
  // names one; a refusal when the export is not the signer's or the user is not among them.
  std::optional<FSMessage> exportScope(RequestContext& ctx) const {
    auto grant = keys->Export(ctx.envelope.data_export_id());
    if (!grant || grant->adminUserID != utf8::ToLower(ctx.userID))
      return StatusAnswer(::collection::UNAUTHORIZED, "not an export of this administrator");
    if (!ctx.request.has_for_user()) {
      ctx.exportUsers = grant->users;
      return std::nullopt;
    }
    const std::string forUser = utf8::ToLower(ctx.request.for_user());
    if (!grant->users.contains(forUser))
      return StatusAnswer(::collection::UNAUTHORIZED, "the user is not in the export's organisation");
    ctx.exportUsers = std::set<std::string>{forUser};
    ctx.userID = ctx.request.for_user();
    return std::nullopt;
  }

  void process(Work& w) {
    // A block is kept in memory of its own, copied there while its request is checked: where
    // new memory is slow to touch, that copy takes as long as the checks. The frame's memory,
    // touched already, goes back to the heap for the next read.
    std::optional<std::future<std::string>> kept;
    if (w.frame.size() >= kKeepAsideFrom)
      kept = std::async(std::launch::async | std::launch::deferred,
                        [&frame = w.frame] { return copyOnThreads(frame); });
    auto outcome = verify(*keys, checkers, w.frame);
    FSMessage answer;
    int method = -1;
    std::string requestID;
    if (auto* refused = std::get_if<FSMessage>(&outcome)) {
      answer = std::move(*refused);
      FSEnvelope env;
      if (env.ParseFromString(w.frame)) requestID = env.request_id();
    } else {
      auto& v = std::get<Verified>(outcome);
      method = v.request.method();
      requestID = v.envelope.request_id();
      MethodHandler handler;
      HandlerCall aroundHandler;
      std::optional<int> status;
      {
        std::lock_guard lock(mu);
        if (!w.released) ++received[method];
        senders[w.session] = Sender{utf8::ToLower(v.envelope.user_id()), v.deviceID};
        if (!w.released && holdingRequests[method]) {
          kept.reset();  // the frame moves on: its copy must be done
          heldRequests[method].push_back(Work{w.session, std::move(w.frame), true});
          changed.notify_all();
          return;
        }
        if (auto it = forced.find(method); it != forced.end() && it->second.second != 0) {
          status = it->second.first;
          if (it->second.second > 0) --it->second.second;
        }
        if (auto it = handlers.find(method); it != handlers.end()) handler = it->second;
        aroundHandler = around;
      }
      touched();
      if (v.blockData)
        v.request.mutable_upload()->set_data(takeBlockData(kept ? kept->get() : std::move(w.frame), *v.blockData));
      RequestContext ctx{v.envelope, v.request, v.envelope.user_id(), v.deviceID, w.session};
      std::optional<FSMessage> outOfScope;
      if (!v.envelope.data_export_id().empty()) outOfScope = exportScope(ctx);
      if (status) {
        answer = StatusAnswer(*status, fmt::format("forced {}", *status));
      } else if (outOfScope) {
        answer = std::move(*outOfScope);
      } else if (handler) {
        answer = aroundHandler ? aroundHandler(ctx, handler) : handler(ctx);
      } else {
        answer = unserved(method);
      }
    }
    answer.set_type(FSMessage::RESPONSE);
    answer.set_request_id(requestID);
    Outgoing out{w.session, answer.SerializeAsString()};

    std::optional<std::chrono::milliseconds> delay;
    bool decoy = false;
    {
      std::lock_guard lock(mu);
      decoy = unknownIDs;
      if (withheld[method]) {
        held[method].push_back(std::move(out));
        return;
      }
      if (auto it = delays.find(method); it != delays.end()) delay = it->second;
    }
    if (decoy) {
      FSMessage stray = answer;
      stray.set_request_id(randomID());
      send(Outgoing{w.session, stray.SerializeAsString()});
    }
    if (delay) {
      {
        std::lock_guard lock(mu);
        delayed.push_back(Delayed{std::chrono::steady_clock::now() + *delay, std::move(out)});
      }
      cv.notify_all();
      return;
    }
    send(std::move(out));
  }

  void runDelayer() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (delayed.empty()) {
        cv.wait(lock);
        continue;
      }
      auto next = std::min_element(delayed.begin(), delayed.end(),
                                   [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
      // A copy: the wait lets go of the lock, and a push_back meanwhile may move the vector.
      const auto due = next->due;
      if (due > std::chrono::steady_clock::now()) {
        cv.wait_until(lock, due);
        continue;
      }
      Outgoing out = std::move(next->out);
      delayed.erase(next);
      lock.unlock();
      send(std::move(out));
      lock.lock();
    }
  }

  void push(const std::vector<std::string>& messages) {
    std::vector<std::shared_ptr<net::WsConnection>> conns;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : sessions) conns.push_back(c);
    }
    for (auto& c : conns)
      for (const auto& m : messages)
        if (!c->write_message(net::kWsBinary, m)) break;
  }
};

Result<std::unique_ptr<CollectionServer>> CollectionServer::Start(KeyDirectory keys, std::uint16_t port) {
  return Start(std::make_shared<KeyDirectory>(std::move(keys)), port);
}

Result<std::unique_ptr<CollectionServer>> CollectionServer::Start(std::shared_ptr<KeyDirectory> keys,
                                                                  std::uint16_t port) {
  auto impl = std::make_unique<Impl>(std::move(keys));
  auto* raw = impl.get();
  impl->ws = net::ws_upgrade(
      [raw](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo&) { raw->serve(std::move(conn)); });
  impl->ws->admit([raw](const net::WsRequestInfo&) {
    int status;
    {
      std::lock_guard lock(raw->mu);
      ++raw->upgradeAttempts;
      status = raw->refuseStatus;
    }
    raw->touched();
    return status;
  });
  net::HttpServerOptions options;
  options.port = port;
  options.io_threads = kIoThreads;
  impl->http = std::make_unique<net::HttpServer>(options);
  impl->http->HandleUpgrade("/collection_ws", impl->ws->handler());
  if (auto st = impl->http->Start(); !st) return fail(st.error());
  for (std::size_t i = 0; i < kWorkers; ++i) impl->workers.emplace_back([raw] { raw->work(); });
  impl->delayer = std::thread([raw] { raw->runDelayer(); });
  return std::unique_ptr<CollectionServer>(new CollectionServer(std::move(impl)));
}

CollectionServer::CollectionServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CollectionServer::~CollectionServer() { Stop(); }

void CollectionServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->queued.notify_all();
  if (impl_->tls) impl_->tls->Stop();
  impl_->http->Stop();
  impl_->ws->stop();
  for (auto& t : impl_->workers) t.join();
  impl_->delayer.join();
  impl_->touched();
}

std::uint16_t CollectionServer::Port() const { return impl_->http->port(); }
std::string CollectionServer::URL() const { return fmt::format("ws://127.0.0.1:{}", Port()); }
KeyDirectory& CollectionServer::Keys() { return *impl_->keys; }
std::shared_ptr<KeyDirectory> CollectionServer::SharedKeys() { return impl_->keys; }

Status CollectionServer::ServeTLS(const standins::tls::TestCertificate& certificate) {
  if (impl_->tls) return fail("the stand-in serves wss:// already");
  auto tls = standins::tls::TLSFront::Start(certificate.certFile, certificate.keyFile, Port());
  if (!tls) return fail(tls.error().wrap("collection server"));
  impl_->tls = std::move(*tls);
  return {};
}

std::string CollectionServer::TLSURL() const {
  return impl_->tls ? fmt::format("wss://127.0.0.1:{}", impl_->tls->port()) : std::string();
}

std::size_t CollectionServer::TLSConnectionsAccepted() const { return impl_->tls ? impl_->tls->accepted() : 0; }

void CollectionServer::Handle(int method, MethodHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[method] = std::move(handler);
}

void CollectionServer::AroundHandlers(HandlerCall around) {
  std::lock_guard lock(impl_->mu);
  impl_->around = std::move(around);
}

FSMessage CollectionServer::CallHandler(const RequestContext& ctx) {
  MethodHandler handler;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->handlers.find(ctx.request.method()); it != impl_->handlers.end()) handler = it->second;
  }
  return handler ? handler(ctx) : unserved(ctx.request.method());
}

void CollectionServer::ForceStatus(int method, int status, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->forced[method] = {status, times};
}

void CollectionServer::Withhold(int method) {
  std::lock_guard lock(impl_->mu);
  impl_->withheld[method] = true;
}

void CollectionServer::HoldRequests(int method) {
  std::lock_guard lock(impl_->mu);
  impl_->holdingRequests[method] = true;
}

void CollectionServer::Release(int method) {
  std::vector<Impl::Outgoing> out;
  {
    std::lock_guard lock(impl_->mu);
    impl_->withheld[method] = false;
    out.swap(impl_->held[method]);
    impl_->holdingRequests[method] = false;
    for (auto& w : impl_->heldRequests[method]) impl_->queue.push_back(std::move(w));
    impl_->heldRequests[method].clear();
  }
  impl_->queued.notify_all();
  for (auto& o : out) impl_->send(std::move(o));
}

void CollectionServer::Delay(int method, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[method] = delay;
}

void CollectionServer::DropConnections() {
  std::vector<std::shared_ptr<net::WsConnection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, c] : impl_->sessions) conns.push_back(c);
  }
  for (auto& c : conns) (void)c->close();
}

void CollectionServer::SilenceConnections(bool silent) {
  std::vector<std::shared_ptr<net::WsConnection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->silent = silent;
    for (auto& [id, c] : impl_->sessions) conns.push_back(c);
  }
  impl_->cv.notify_all();
  if (silent)
    for (auto& c : conns) c->cancel_read();
}

void CollectionServer::AnswerUnknownIDs(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->unknownIDs = on;
}

void CollectionServer::RefuseUpgrades(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseStatus = status;
}

void CollectionServer::PushNotification(const ::collection::FSMessage_Notification& notification) {
  FSMessage m;
  m.set_type(FSMessage::NOTIFICATION);
  *m.mutable_notification() = notification;
  impl_->push({m.SerializeAsString()});
}

bool CollectionServer::PushNotificationTo(std::uint64_t session,
                                          const ::collection::FSMessage_Notification& notification) {
  std::shared_ptr<net::WsConnection> conn;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->sessions.find(session); it != impl_->sessions.end()) conn = it->second;
  }
  if (!conn) return false;
  FSMessage m;
  m.set_type(FSMessage::NOTIFICATION);
  *m.mutable_notification() = notification;
  // Handed over without waiting for the frame to go out: a change's notifications are pushed
  // while its request is being handled, which would otherwise wait on every subscriber's write.
  conn->write_async(net::kWsBinary, m.SerializeAsString(), [](const Status&) {});
  return true;
}

void CollectionServer::FloodNotifications(std::size_t n) {
  std::vector<std::string> messages;
  messages.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) {
    FSMessage m;
    m.set_type(FSMessage::NOTIFICATION);
    m.mutable_notification()->set_seq(i);
    messages.push_back(m.SerializeAsString());
  }
  impl_->push(messages);
}

std::size_t CollectionServer::UpgradeAttempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgradeAttempts;
}

std::size_t CollectionServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

std::size_t CollectionServer::ConnectionsServed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->nextSession - 1;
}

std::size_t CollectionServer::Received(int method) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->received.find(method);
  return it == impl_->received.end() ? 0 : it->second;
}

std::vector<std::uint64_t> CollectionServer::SessionsOf(const std::string& userID, const std::string& deviceID) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::uint64_t> out;
  const std::string user = utf8::ToLower(userID);
  for (const auto& [session, sender] : impl_->senders)
    if (sender.user == user && (deviceID.empty() || sender.device == deviceID) && impl_->sessions.contains(session))
      out.push_back(session);
  return out;
}

std::vector<std::string> CollectionServer::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames.records();
}

void CollectionServer::RecordFrames(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->recordFrames = on;
  if (!on) impl_->frames.clear();
}

bool CollectionServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mu);
  while (true) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (impl_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace zx::collserver
