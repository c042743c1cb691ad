#include "drive/filesync_daemon/csclient/client.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/backoff.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/method_table.hpp"
#include "drive/filesync_daemon/csclient/connection.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/file_key_ahead.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

using ::collection::FSMessage;
using ::collection::FSRequest;
using zx::logging::UserField;

namespace {

constexpr int kBinary = 2;
constexpr int kPing = 9;
constexpr int kMaxAttempts = 10;

struct asyncResponse {
  FSMessage resp;
  std::optional<Error> err;
  bool writeFailed = false;  // err is the write's own failure
};

// One envelope in flight. Every envelope has its own entry, also when several share a request
// id; answers to a shared id go to the oldest entry whose slot is free.
struct Pending {
  Pending(signedRequest r, Clock& clock) : req(std::move(r)), resChan(1, clock) {}
  signedRequest req;
  Channel<asyncResponse> resChan;
  bool answered = false;  // under requestsMux: an answer went to this envelope

  // The sending of the current attempt, told by the connection's thread. A failed write of an
  // earlier attempt must not end a later attempt's wait.
  std::mutex writeMu;
  int attempt = 0;  // under writeMu
  // Under writeMu: how long the current attempt's write took, once it has gone out.
  std::optional<std::chrono::milliseconds> writeTook;
};

// A PUT without a body to the local crypto service, outside the shared JSON client: a 5-second
// dial limit and a 5-second deadline once open.
Result<httpclient::Response> putNoBody(const std::string& url) {
  // Lives for the whole process.
  static auto* client =
      new httpclient::HTTPClient(httpclient::DialAndOverallLimits(std::chrono::seconds(5), std::chrono::seconds(10)));
  return client->Do({.method = "PUT", .url = url, .body = std::string_view()});
}


}  // namespace

struct Client::State {
  State(const csConfigI& cfg, WSSettings st)
      : config(cfg),
        settings(std::move(st)),
        clock(*settings.clock),
        notifyCh(1000, clock),
        connectCh(1, clock) {}

  // Guards conn; held by reconnect while it dials, and by Stop while it closes.
  mutable std::mutex mu;
  const csConfigI& config;
  WSSettings settings;
  Clock& clock;
  std::unique_ptr<connecterI> connecter;
  NotificationChannel notifyCh;
  ConnectChannel connectCh;
  std::string userID;
  std::shared_ptr<const PrivateKeyI> userKey;
  std::shared_ptr<DeviceKeyI> deviceKey;

  // The stop and wake signals; waits of the upkeep task and of retry pauses end on them.
  mutable std::mutex sigMu;
  std::condition_variable_any sigCv;
  bool stopped = false;
  bool wakePending = false;

  std::mutex joinMu;
  std::thread upkeep;

  std::shared_ptr<connectionI> conn;

  std::mutex requestsMux;
  std::multimap<std::array<std::uint8_t, 16>, std::shared_ptr<Pending>> requests;

  std::atomic<std::int32_t> WaitingForResponse{0};
  csclientConfig csclient;
  BlockSettings blocks;
  std::shared_ptr<FileKeyAhead> keysAhead = std::make_shared<FileKeyAhead>();
  std::string Trace;


  bool isStopped() const {
    std::lock_guard lock(sigMu);
    return stopped;
  }
  std::shared_ptr<connectionI> current() const {
    std::lock_guard lock(mu);
    return conn;
  }
  logging::Entry log() const { return UserField(userID).WithField("trace", Trace); }

  // ---- request engine ----

  Result<signedRequest> sign(FSRequest& req, const SigningKeys& keys, const ID& requestID);
  // Sends a request signed by sign(); an answer that asks for fresh keys has it signed again.
  FSMessage send(FSRequest& req, std::optional<signedRequest> sr, const SigningKeys& keys, bool isLong,
                 const ID& requestID);
  // Takes the envelope over: a block upload's envelope is megabytes, copied nowhere.
  FSMessage writeMessage(signedRequest sr, bool isLong);
  Result<FSMessage> sendAndGetResponse(const std::shared_ptr<connectionI>& c, const std::shared_ptr<Pending>& p,
                                       Clock::duration timeout);
  bool pause(Clock::duration d);

  // ---- upkeep ----

  void keepalive();
  Error readLoop(const std::shared_ptr<connectionI>& c);
  // One message read: an answer goes to its waiting request, a notification to notifyCh.
  Status readMessage(WsRead m);
  Status reconnect();
  Status sleepWithContext(Clock::duration delay);
  void drainNotifications() {
    while (notifyCh.try_receive()) {
    }
  }
  void notifyReconnect() { (void)connectCh.try_send(std::monostate{}); }
};

// ---- making a client ----

CallOption WithRequestID(const ID& requestID) {
  return [requestID](callOptions& o) { o.requestID = requestID; };
}

WSOption WithNotifyDisconnect(std::function<void()> fn) {
  return [fn = std::move(fn)](WSSettings& s) { s.notifyDisconnectFn = fn; };
}

WSOption WithClock(Clock& clock) {
  return [&clock](WSSettings& s) { s.clock = &clock; };
}

WSOption WithPlainHTTPBlockAddresses() {
  return [](WSSettings& s) { s.allowPlainHTTPBlockAddresses = true; };
}

WSOption WithUploadRetryStep(std::chrono::milliseconds step) {
  return [step](WSSettings& s) { s.uploadRetryStep = step; };
}

Result<std::shared_ptr<Client>> NewWS(const csConfigI& config, const std::string& userID,
                                      std::shared_ptr<const PrivateKeyI> userKey,
                                      std::shared_ptr<DeviceKeyI> deviceKey, const std::vector<WSOption>& options) {
  const std::string address = config.BackendWSAddress();
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    Error err(fmt::format("parse {:?}: {}", address, parsed.error().message()));
    UserField(userID).WithField("err", err).Warn("NewWS.Parse");
    return fail(err);
  }
  boost::urls::url u(*parsed);
  u.set_path("/collection_ws");

  // The options are settled first so that the first dial already runs on the chosen clock.
  WSSettings settings;
  for (const auto& opt : options) opt(settings);

  auto state = std::make_shared<Client::State>(config, std::move(settings));
  std::unique_ptr<connecterI> c = std::make_unique<connecter>(std::string(u.buffer()), config, userID,
                                                              state->clock, state->settings.readDeadline);
  if (state->settings.wrapConnecter) c = state->settings.wrapConnecter(std::move(c));
  auto first = c->connect();
  if (!first) return fail(first.error());

  auto module = GetCsclientConfig(config.ModuleConfigMap());
  if (!module) {
    (void)(*first)->Close("");
    return fail(module.error());
  }

  state->connecter = std::move(c);
  state->conn = std::move(*first);
  state->notifyReconnect();  // the consumer's first wait returns at once
  state->userID = userID;
  state->userKey = std::move(userKey);
  state->deviceKey = std::move(deviceKey);
  state->csclient = *module;
  state->blocks.maxParallelism = module->maxParallelism;
  state->blocks.maxBlockUploadParallelism = module->maxBlockUploadParallelism;
  state->blocks.defaultBlockSize = module->defaultBlockSize;
  state->blocks.allowPlainHTTP = state->settings.allowPlainHTTPBlockAddresses;
  state->blocks.cryptoServerAddress = config.CryptoAddress();
  state->blocks.uploadRetryStep = state->settings.uploadRetryStep;
  state->Trace = util::RandString(4, userID);

  UserField(userID)
      .WithField("trace", state->Trace)
      .WithField("WithNotifyDisconnect", static_cast<bool>(state->settings.notifyDisconnectFn))
      .Info("[WSClient]");
  state->upkeep = std::thread([st = state.get()] { st->keepalive(); });
  return std::make_shared<Client>(state);
}

Client::Client(std::shared_ptr<State> state) : s_(std::move(state)) {}

Client::~Client() {
  Stop();
  std::lock_guard lock(s_->joinMu);
  if (s_->upkeep.joinable()) s_->upkeep.join();
}

// ---- accessors ----

std::uint64_t Client::GetAPIVersion() const { return GetDeviceID().empty() ? 3 : 21; }
std::int64_t Client::GetDefaultBlockSize() const { return s_->csclient.defaultBlockSize; }
std::int64_t Client::GetMaxBulkUpdateActions() const { return s_->csclient.maxBulkUpdateActions; }
std::string Client::GetDeviceID() const { return s_->deviceKey ? s_->deviceKey->GetDeviceID() : std::string(); }
std::string Client::GetUserID() const { return s_->userID; }
std::shared_ptr<const PrivateKeyI> Client::GetUserKey() const { return s_->userKey; }
ConnectChannel& Client::ConnectCh() { return s_->connectCh; }
NotificationChannel& Client::NotifyCh() { return s_->notifyCh; }
void Client::DrainNotifications() { s_->drainNotifications(); }
void Client::DrainConnects() {
  while (s_->connectCh.try_receive()) {
  }
}
void Client::NotifyReconnect() { s_->notifyReconnect(); }
std::int32_t Client::WaitingForResponse() const { return s_->WaitingForResponse.load(); }
const std::string& Client::Trace() const { return s_->Trace; }
const csclientConfig& Client::CsclientConfig() const { return s_->csclient; }
const BlockSettings& Client::BlockTransferSettings() const { return s_->blocks; }
const std::shared_ptr<FileKeyAhead>& Client::KeysAhead() const { return s_->keysAhead; }
const csConfigI& Client::Config() const { return s_->config; }

bool Client::Stopped() const { return s_->isStopped(); }

// ---- requests ----

Error FormatWSRespErrorWithID(int method, int status, std::string_view requestID, std::string_view serverErrMsg) {
  Error root(collection::MethodStatusText(method, status));
  return root.wrap(fmt::format("requestID={}, errMsg={}", collection::ToID(requestID).UUID(), serverErrMsg));
}

FSMessage Client::Call(const FSRequest& req, const SigningKeys& signingKeys, const std::vector<CallOption>& opts) {
  FSRequest copy(req);
  return CallLent(copy, signingKeys, opts);
}

FSMessage Client::CallLent(FSRequest& req, const SigningKeys& signingKeys, const std::vector<CallOption>& opts) {
  return SendSigned(req, SignCall(req, signingKeys, opts), signingKeys, opts);
}

Client::SignedCall Client::SignCall(FSRequest& req, const SigningKeys& signingKeys,
                                    const std::vector<CallOption>& opts) {
  callOptions o;
  for (const auto& opt : opts) opt(o);
  SignedCall call{.envelope = std::nullopt, .hadID = req.has_id(), .signError = std::nullopt};
  auto made = s_->sign(req, signingKeys, o.requestID);
  if (made) call.envelope = std::move(*made);
  else call.signError = std::move(made.error());
  return call;
}

FSMessage Client::SendSigned(FSRequest& req, SignedCall call, const SigningKeys& signingKeys,
                             const std::vector<CallOption>& opts) {
  // Signing may have filled the id field: it is cleared again so that the request can be signed anew.
  struct GiveBack {
    FSRequest& req;
    bool hadID;
    ~GiveBack() {
      if (!hadID) req.clear_id();
    }
  } giveBack{req, call.hadID};
  callOptions o;
  for (const auto& opt : opts) opt(o);
  s_->WaitingForResponse.fetch_add(1);
  struct Done {
    std::atomic<std::int32_t>& n;
    ~Done() { n.fetch_sub(1); }
  } done{s_->WaitingForResponse};

  auto start = std::chrono::steady_clock::now();
  FSMessage resp = s_->send(req, std::move(call.envelope), signingKeys, collection::LongAnswerWait(req.method()),
                            o.requestID);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  ID logged = o.requestID.IsZero() ? collection::ToID(req.id()) : o.requestID;
  UserField(s_->userID)
      .WithField("collUUID", collection::ToID(req.collection_id()).UUID())
      .WithField("requestID", logged.UUID())
      .Info(fmt::format("{} took {}ms", MethodName(req.method()), took.count()));
  return resp;
}

Result<FSMessage> Client::CallAndCheckStatus(const FSRequest& req, const SigningKeys& permissionKeys,
                                             const std::vector<CallOption>& opts) {
  // A request that could not be signed never left: its error (a busy or unreachable crypto
  // service) is reported as itself, not as a refusal by the server.
  FSRequest copy(req);
  auto call = SignCall(copy, permissionKeys, opts);
  return SendSignedAndCheckStatus(copy, std::move(call), permissionKeys, opts);
}

Result<FSMessage> Client::SendSignedAndCheckStatus(FSRequest& req, SignedCall call, const SigningKeys& permissionKeys,
                                                   const std::vector<CallOption>& opts) {
  if (call.signError) return fail(call.signError->wrap(fmt::format("sign {} request", MethodName(req.method()))));
  FSMessage resp = SendSigned(req, std::move(call), permissionKeys, opts);
  // A status this schema does not list parses as the default (OK): read the raw number.
  const int status = collection::AnswerStatus(resp);
  if (status == ::collection::OK) return resp;
  return fail(FormatWSRespErrorWithID(req.method(), status, resp.request_id(), resp.error_message()));
}

Status Client::Ack(std::optional<std::uint64_t> notificationSeq, const std::string& topic) {
  FSRequest req;
  req.set_api_version(GetAPIVersion());
  req.set_method(::collection::ACK);
  auto* ack = req.mutable_ack();
  if (notificationSeq) ack->set_seq(*notificationSeq);
  ack->set_topic(topic);
  auto r = CallAndCheckStatus(req, {});
  if (!r) return fail(r.error());
  return {};
}

FSMessage Client::writeMessage(const signedRequest& signedRequest, bool increaseRequestTimeout) {
  return s_->writeMessage(signedRequest, increaseRequestTimeout);
}

Result<signedRequest> Client::State::sign(FSRequest& req, const SigningKeys& keys, const ID& requestID) {
  auto sr = newSignedRequest(req, *userKey, userID, keys, deviceKey.get(), requestID);
  if (!sr) UserField(userID).WithField("err", sr.error()).Error("failed to remotely sign a request");
  return sr;
}

FSMessage Client::State::send(FSRequest& req, std::optional<signedRequest> sr, const SigningKeys& keys, bool isLong,
                              const ID& requestID) {
  auto malformed = [] {
    FSMessage m;
    collection::FillMalformedRequestAnswer(m);
    return m;
  };

  if (!sr) return malformed();
  FSMessage resp = writeMessage(std::move(*sr), isLong);

  switch (collection::AnswerStatus(resp)) {
    case ::collection::UNAUTHORIZED:
    case ::collection::EXPIRED_DEVICE_KEY:
    case ::collection::EXPIRED_USER_KEY: {
      auto r = putNoBody(fmt::format("{}/get/users/{}/localusers", config.CryptoAddress(), userID));
      if (!r) {
        UserField(userID).WithField("error", r.error()).Warn("failed to refresh remote key source's cache");
        return resp;
      }
      if (r->status != 200) {
        UserField(userID).WithField("error", r->statusText).Warn("failed to reach remote key source");
        return resp;
      }
      auto again = sign(req, keys, requestID);
      if (!again) return malformed();
      return writeMessage(std::move(*again), isLong);
    }
    case ::collection::LOCKED_DEVICE:
    case ::collection::USER_DELETED:
    case ::collection::DEVICE_DELETED: {
      auto r = putNoBody(fmt::format("{}/refresh", config.CryptoAddress()));
      if (!r) UserField(userID).WithField("error", r.error()).Warn("Failed to refresh crypto store");
      else if (r->status != 200) UserField(userID).WithField("error", r->statusText).Warn("Failed to refresh crypto store");
      return resp;
    }
    default:
      return resp;
  }
}

bool Client::State::pause(Clock::duration d) {
  std::unique_lock lock(sigMu);
  return !clock.wait_until(lock, sigCv, {}, clock.now() + d, [&] { return stopped; });
}

FSMessage Client::State::writeMessage(signedRequest request, bool isLong) {
  auto pending = std::make_shared<Pending>(std::move(request), clock);
  const signedRequest& sr = pending->req;
  std::multimap<std::array<std::uint8_t, 16>, std::shared_ptr<Pending>>::iterator entry;
  {
    std::lock_guard lock(requestsMux);
    entry = requests.emplace(sr.reqID.array(), pending);
  }
  struct Remove {
    State& s;
    std::multimap<std::array<std::uint8_t, 16>, std::shared_ptr<Pending>>::iterator it;
    ~Remove() {
      std::lock_guard lock(s.requestsMux);
      s.requests.erase(it);
    }
  } remove{*this, entry};

  const Clock::duration timeout = isLong ? settings.longResTimeout : settings.resTimeout;
  // Made only on the way to giving up: an error records the stack it was made on.
  std::optional<Error> last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (isStopped()) {
      last.reset();
      break;
    }
    auto r = sendAndGetResponse(current(), pending, timeout);
    if (r) {
      r->set_request_id(sr.reqID.str());
      return std::move(*r);
    }
    last = r.error();
    if (last->is(ErrTimedout)) break;
    pause(settings.retryTimeout);
  }

  Error wrapped = (last ? *last : Error("ws connection is stopped")).wrap("gave up after max retries");
  UserField(userID)
      .WithField("err", wrapped)
      .WithField("trace", Trace)
      .WithField("reqID", sr.reqID.UUID())
      .WithField("reqMethod", sr.reqMethod)
      .Warn("");
  FSMessage m;
  collection::FillGaveUpAnswer(m, sr.reqID);
  return m;
}

Result<FSMessage> Client::State::sendAndGetResponse(const std::shared_ptr<connectionI>& c,
                                                     const std::shared_ptr<Pending>& p, Clock::duration timeout) {
  int attempt = 0;
  {
    std::lock_guard lock(p->writeMu);
    attempt = ++p->attempt;
    p->writeTook.reset();
  }
  // The request is handed over and not waited for on its own: the one wait below ends on the
  // answer, or on the write's failure, so a request that goes out wakes its sender only once.
  // The envelope is the entry's, held until the write has ended.
  const auto handed = std::chrono::steady_clock::now();
  c->WriteAsync(kBinary, p->req.envelope(), p, [p, attempt, handed](Status st) {
    std::lock_guard lock(p->writeMu);
    if (p->attempt != attempt) return;
    if (st) p->writeTook = std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::now() - handed);
    else (void)p->resChan.try_send(asyncResponse{FSMessage(), st.error(), true});
  });

  // The limit runs from the end of the write, as when the sender waited for it: a write that
  // took a while (a block behind others on a slow link) moves it on by as long.
  Clock::time_point deadline = clock.now() + timeout;
  bool movedOn = false;
  while (true) {
    auto r = p->resChan.receive_for(std::max(deadline - clock.now(), Clock::duration::zero()));
    if (r) {
      if (r->writeFailed)
        UserField(userID)
            .WithField("err", *r->err)
            .WithField("reqID", p->req.reqID.UUID())
            .WithField("reqMethod", p->req.reqMethod)
            .Debug("failed to write the message");
      if (r->err) return fail(*r->err);
      return std::move(r->resp);
    }
    std::optional<std::chrono::milliseconds> took;
    {
      std::lock_guard lock(p->writeMu);
      took = p->writeTook;
    }
    if (!took) {  // still going out: the limit has not begun
      deadline = clock.now() + timeout;
      movedOn = true;
      continue;
    }
    if (movedOn || took->count() == 0) break;
    deadline += *took;
    movedOn = true;
  }
  UserField(userID)
      .WithField("reqMethod", p->req.reqMethod)
      .WithField("reqID", p->req.reqID.UUID())
      .Debug("csclient.Write: timedout");
  return fail(ErrTimedout);
}

// ---- upkeep ----

void Client::State::keepalive() {
  while (true) {
    auto c = current();

    // The pinger of this connection, stopped before the loss is reported.
    struct PingStop {
      std::mutex mu;
      std::condition_variable_any cv;
      bool stop = false;
    } ping;
    std::thread pinger([this, c, &ping] {
      while (true) {
        std::unique_lock lock(ping.mu);
        if (clock.wait_until(lock, ping.cv, {}, clock.now() + settings.pingPeriod, [&] { return ping.stop; }))
          return;
        lock.unlock();
        (void)c->WriteMessage(kPing, "");
      }
    });

    Error err = readLoop(c);
    if (!isStopped()) UserField(userID).WithField("error", err).WithField("trace", Trace).Warn("");
    {
      std::lock_guard lock(ping.mu);
      ping.stop = true;
    }
    ping.cv.notify_all();
    pinger.join();

    if (settings.notifyDisconnectFn) settings.notifyDisconnectFn();

    Backoff backoff(settings.reconnectTimeout, settings.maxReconnectTimeout, clock);
    while (true) {
      auto r = reconnect();
      if (!r && r.error().is(ErrStopped)) return;
      if (r) break;
      if (isStopped()) return;
      UserField(userID).WithField("trace", Trace).WithField("err", r.error()).Warn("reconnect error");
      auto slept = sleepWithContext(backoff.next_delay());
      if (!slept && slept.error().is(ErrStopped)) return;
      if (!slept) log().Info("reconnect backoff interrupted, retrying immediately");
    }
  }
}

Error Client::State::readLoop(const std::shared_ptr<connectionI>& c) {
  // The deadline goes to the connection read here, which is the current one for as long as its
  // reading lasts; the reading may run on the connection's own thread, which must never wait
  // for the client's lock (a stop holds it while it closes the connection).
  Error err = c->ReadEach([&] { (void)c->SetReadDeadline(clock.now() + settings.readDeadline); },
                          [this](WsRead m) { return readMessage(std::move(m)); });
  (void)c->Close(Trace);
  std::lock_guard lock(requestsMux);
  for (auto& [id, p] : requests) (void)p->resChan.try_send(asyncResponse{FSMessage(), Error(errConnectionFailed)});
  return err;
}

Status Client::State::readMessage(WsRead m) {
  if (m.type != kBinary) {
    UserField(userID).WithField("mt", static_cast<std::int64_t>(m.type)).WithField("trace", Trace).Error(
        "readLoop: unknown mt");
    return {};
  }
  auto in = collection::RouteFrame(m.data, true);
  if (!in) return fail(in.error());
  switch (in->kind) {
    case collection::Incoming::Kind::kIgnored:  // a notification without its record carries nothing
      return {};
    case collection::Incoming::Kind::kNotification:
      if (!notifyCh.try_send(std::move(*in->message->mutable_notification()))) return fail(errOutOfSpace);
      return {};
    case collection::Incoming::Kind::kAnswer:
      break;
  }
  // The entry is chosen under the lock and handed its answer after it: the sender that wakes
  // goes on to take the lock itself (to remove its entry), and would otherwise wait for it.
  std::shared_ptr<Pending> to;
  {
    std::lock_guard lock(requestsMux);
    auto [first, last] = requests.equal_range(in->request_id.array());
    for (auto it = first; it != last; ++it) {
      Pending& p = *it->second;
      // A full slot holds a failure already: that envelope's wait has ended.
      if (p.answered || p.resChan.size() > 0) continue;
      p.answered = true;
      to = it->second;
      break;
    }
  }
  // A block's answer is megabytes: it moves into the waiting entry, copied nowhere.
  if (to && !to->resChan.try_send(asyncResponse{std::move(*in->message), std::nullopt})) {
    std::lock_guard lock(requestsMux);
    to->answered = false;  // its slot filled meanwhile; the envelope can still take a later answer
  }
  return {};
}

Status Client::State::reconnect() {
  std::lock_guard lock(mu);
  if (isStopped()) return fail(ErrStopped);
  drainNotifications();
  auto c = connecter->connect();
  if (!c) return fail(c.error());
  conn = std::move(*c);
  notifyReconnect();
  return {};
}

Status Client::State::sleepWithContext(Clock::duration delay) {
  log()
      .WithField("delay", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()))
      .Info("[WS] sleeping before next attempt to reconnect");
  std::unique_lock lock(sigMu);
  clock.wait_until(lock, sigCv, {}, clock.now() + delay, [&] { return stopped || wakePending; });
  if (stopped) {
    lock.unlock();
    log().Info("ws sleep interrupted due to stop signal, waking up early");
    return fail(ErrStopped);
  }
  if (wakePending) {
    wakePending = false;
    lock.unlock();
    log().Info("ws sleep interrupted, waking up early");
    return fail(errReconnectSleepInterrupted);
  }
  return {};
}

void Client::WakeWS() {
  bool taken = false;
  {
    std::lock_guard lock(s_->sigMu);
    if (!s_->wakePending) {
      s_->wakePending = true;
      taken = true;
    }
  }
  s_->sigCv.notify_all();
  if (taken) s_->log().Info("waking up websocket sleep early");
  else s_->log().Debug("tried to wake websocket sleep but it wasn't sleeping");
}

void Client::Stop() {
  {
    std::lock_guard lock(s_->sigMu);
    if (s_->stopped) return;
    s_->stopped = true;
  }
  s_->sigCv.notify_all();
  {
    std::lock_guard lock(s_->mu);
    if (s_->conn) (void)s_->conn->Close(s_->Trace);
  }
  std::lock_guard lock(s_->joinMu);
  if (s_->upkeep.joinable() && s_->upkeep.get_id() != std::this_thread::get_id()) s_->upkeep.join();
}

}  // namespace zx::csclient
