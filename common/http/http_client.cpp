#include "common/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/close_on_exec.hpp"
#include "common/log/redact.hpp"

namespace zx::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl opens its sockets without close-on-exec: each is marked before it connects.
int markCloseOnExec(void*, curl_socket_t fd, curlsocktype) {
  SetCloseOnExec(fd);
  return CURL_SOCKOPT_OK;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Put" for "PUT", as request errors name the method.
std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

}  // namespace

// One request on its way through the engine.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* form = nullptr;
  std::string method;
  std::string url;
  std::string_view body;
  const BodyWriter* bodyWriter = nullptr;
  std::size_t bodyOffset = 0;  // where bodyWriter goes on
  std::string proxyURL;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string statusText;
  std::string ownBody;
  std::string* target = &ownBody;  // where the answer body goes
  bool reserved = false;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  const std::function<bool(std::string_view)>* onBody = nullptr;  // the request's, when it has one
  std::size_t handedOn = 0;                                      // what went to onBody
  bool refused = false;                                          // onBody stopped the transfer
  bool headerSeen = false;
  std::optional<SteadyClock::time_point> headerDeadline;
  SteadyClock::time_point started;
  std::chrono::milliseconds connectionDeadline{0};
  bool deadlinePassed = false;
  // Set from the thread that ends the caller's context; the caller then abandons the transfer.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  const Context* ctx = nullptr;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (form != nullptr) curl_mime_free(form);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  Error fail(const ErrorKind* kind, std::string_view detail) const {
    // A proxy's credentials could stand in curl's words.
    std::string text =
        fmt::format("{} \"{}\": {}", methodTitle(method), url,
                    proxyURL.empty() ? std::string(detail) : log::RedactURLUserInfo(detail));
    return kind ? Error(*kind, std::move(text)) : Error(std::move(text));
  }

  Error failure(CURLcode code) const {
    if (tooLarge || code == CURLE_FILESIZE_EXCEEDED)
      return fail(&ErrBodyTooLarge, fmt::format("{} larger than {} bytes", ErrBodyTooLarge.text, maxBody));
    if (refused) return fail(nullptr, "the answer body's reader stopped the transfer");
    if (deadlinePassed) return fail(&kErrTimeout, "connection deadline exceeded");
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (code == CURLE_COULDNT_CONNECT) return fail(&ErrCouldNotConnect, detail);
    return fail(code == CURLE_OPERATION_TIMEDOUT ? &kErrTimeout : nullptr, detail);
  }

  Error abandoned() const {
    Error cause = ctx->cause().value_or(Error(kErrCanceled));
    return cause.wrap_as(fmt::format("{} \"{}\": {}", methodTitle(method), url, cause.message()));
  }
};

namespace {

// Answer bodies are taken in whole, but a stated length reserves no more than this before the
// bytes are there: a peer's header alone cannot make the client allocate without end.
constexpr curl_off_t kMaxReserve = 16 << 20;

constexpr long kReceiveBufferBytes = 512 * 1024;
// And go out in large writes: curl passes a large body on through a buffer of 64 KiB by default,
// a system call every 64 KiB.
constexpr long kSendBufferBytes = 512 * 1024;

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t had = t->onBody != nullptr ? t->handedOn : t->target->size();
  if (t->maxBody > 0 && len > t->maxBody - std::min(t->maxBody, had)) {
    t->tooLarge = true;
    return 0;  // curl stops with a write error
  }
  if (t->onBody != nullptr) {
    t->handedOn += len;
    if ((*t->onBody)(std::string_view(data, len))) return len;
    t->refused = true;
    return 0;
  }
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t stated = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated);
    if (stated > 0) t->target->reserve(static_cast<std::size_t>(std::min(stated, kMaxReserve)));
  }
  t->target->append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer) starts the header over.
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    t->statusText = std::string(rest);
    t->headerSeen = true;
  }
  return size * n;
}

size_t onRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t wrote = t->bodyWriter->write(t->bodyOffset, std::span<char>(data, size * n));
  t->bodyOffset += wrote;
  return wrote;
}

// A request sent again (on a fresh connection after a reused one failed, or after a redirect)
// writes its body from the start.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->bodyWriter->size)
    return CURL_SEEKFUNC_CANTSEEK;
  t->bodyOffset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Holds a connection to its deadline, counted from the moment it was dialled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  curl_off_t connected = 0;
  curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected);
  if (connected <= 0) return 0;
  auto sinceDial = SteadyClock::now() - t->started - std::chrono::microseconds(connected);
  if (sinceDial <= t->connectionDeadline) return 0;
  t->deadlinePassed = true;
  return 1;
}

long ms(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

// A connection cache and the loop that drives one transfer through it. The calling thread
// drives its own request: it waits for its answer in poll, so an answer wakes the caller and no
// thread of the client's stands between them. Drivers are kept for the next caller, with the
// connections they hold.
struct HTTPClient::Driver {
  const ClientSettings settings;
  CURLM* multi = nullptr;  // replaced only while no transfer is on it
  SteadyClock::time_point lastUsed;

  explicit Driver(ClientSettings s) : settings(s) {
    initCurl();
    multi = newMulti();
  }

  ~Driver() { curl_multi_cleanup(multi); }

  CURLM* newMulti() const {
    CURLM* m = curl_multi_init();
    // The handle's wake-up socket pair is opened without close-on-exec, and curl has no option for it.
    SetCloseOnExecOnEveryDescriptor();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, settings.maxIdleConns);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);  // no limit on connections in use
    return m;
  }

  // Idle connections are closed once they have been idle for the idle time.
  void dropConnectionsIdleTooLong(SteadyClock::time_point now) {
    if (now - lastUsed < settings.idleConnTimeout) return;
    curl_multi_cleanup(multi);
    multi = newMulti();
  }

  // Called from the thread that ends a caller's context.
  void wake() { curl_multi_wakeup(multi); }

  // The request counts as written once the transfer has begun and the whole body is out.
  void watchHeaders(Transfer& t, SteadyClock::time_point now) const {
    if (settings.responseHeaderTimeout.count() == 0 || t.headerSeen || t.headerDeadline) return;
    curl_off_t pretransfer = 0, uploaded = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    const std::size_t bodySize = t.bodyWriter != nullptr ? t.bodyWriter->size : t.body.size();
    if (pretransfer > 0 && static_cast<std::size_t>(uploaded) >= bodySize) {
      t.headerDeadline = now + settings.responseHeaderTimeout;
    }
  }

  Result<Response> drive(Transfer& t) {
    t.started = SteadyClock::now();
    curl_multi_add_handle(multi, t.easy);
    auto result = run(t);
    curl_multi_remove_handle(multi, t.easy);
    lastUsed = SteadyClock::now();
    return result;
  }

  Result<Response> run(Transfer& t) {
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE || msg->easy_handle != t.easy) continue;
        if (msg->data.result != CURLE_OK) return std::unexpected(t.failure(msg->data.result));
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        return Response{static_cast<int>(status), std::move(t.statusText), std::move(t.ownBody)};
      }
      if (t.cancelled->load()) return std::unexpected(t.abandoned());
      auto now = SteadyClock::now();
      watchHeaders(t, now);
      long waitMs = 1000;
      if (!t.headerSeen && t.headerDeadline) {
        if (now >= *t.headerDeadline) return std::unexpected(t.fail(&ErrResponseHeaderTimeout, ErrResponseHeaderTimeout.text));
        auto until = std::chrono::ceil<std::chrono::milliseconds>(*t.headerDeadline - now).count();
        waitMs = std::clamp<long>(static_cast<long>(until), 0, waitMs);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
  }
};

// The drivers not in use, the most recently used last. As many are kept as callers met at once,
// up to a bound; one left idle too long goes, and its connections close, when another comes back.
struct HTTPClient::Drivers {
  static constexpr std::size_t kMostKept = 16;

  std::mutex mu;
  std::vector<std::unique_ptr<Driver>> idle;

  void giveBack(std::unique_ptr<Driver> driver) {
    std::vector<std::unique_ptr<Driver>> gone;  // closed outside the lock
    const auto now = SteadyClock::now();
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - (*it)->lastUsed < (*it)->settings.idleConnTimeout) {
        ++it;
        continue;
      }
      gone.push_back(std::move(*it));
      it = idle.erase(it);
    }
    if (idle.size() < kMostKept) idle.push_back(std::move(driver));
    else gone.push_back(std::move(driver));
  }
};

ClientSettings DialAndOverallLimits(std::chrono::milliseconds dial, std::chrono::milliseconds overall) {
  return {.dialTimeout = dial, .tlsHandshakeTimeout = {}, .responseHeaderTimeout = {}, .overallTimeout = overall};
}

HTTPClient::HTTPClient(ClientSettings settings, Limiter* limiter, Clock::duration limiterWait)
    : settings_(settings), limiter_(limiter), limiterWait_(limiterWait), drivers_(std::make_unique<Drivers>()) {}

HTTPClient::~HTTPClient() = default;

Result<Response> HTTPClient::Do(const Request& request) {
  // An address that does not parse is refused before anything is sent.
  CURLU* parsed = curl_url();
  std::string urlText(request.url);
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, urlText.c_str(), 0);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK) return fail(fmt::format("parse \"{}\": {}", urlText, curl_url_strerror(uc)));

  auto t = std::make_unique<Transfer>();
  t->method = std::string(request.method);
  t->url = urlText;
  t->proxyURL = request.proxy;
  t->maxBody = request.maxBody;
  if (request.onBody) t->onBody = &request.onBody;
  t->connectionDeadline = settings_.connectionDeadline;
  if (request.into != nullptr) {
    request.into->clear();
    t->target = request.into;
  }
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail("http client: cannot create a request");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, markCloseOnExec);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  if (!request.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxyURL.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else if (request.proxyFromEnvironment) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (!request.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.caFile.c_str());
  if (request.httpsOnly) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (request.maxBody > 0)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBody));
  if (request.maxRedirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.maxRedirects);
    // Never onward to another scheme than the web's (file:, ftp: ...).
    if (!request.httpsOnly) curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  bool tls = urlText.starts_with("https:") || urlText.starts_with("HTTPS:");
  auto connectLimit = settings_.dialTimeout + (tls ? settings_.tlsHandshakeTimeout : std::chrono::milliseconds(0));
  if (connectLimit.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(connectLimit));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(settings_.overallTimeout));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, ms(settings_.expectContinueTimeout));
  if (settings_.reuseConnections) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(settings_.idleConnTimeout).count())));
  } else {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (settings_.connectionDeadline.count() > 0) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  }
  // Bodies of megabytes (blocks) come in large reads: curl's 16 KiB default costs a system call
  // and a callback every 16 KiB on the one thread that drives every transfer.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  for (const auto& [name, value] : request.headers)
    t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue": the body goes out with the request.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (!request.formFields.empty() || request.multipart) {
    // curl picks the boundary and copies the values.
    t->form = curl_mime_init(e);
    for (const auto& [name, value] : request.formFields) {
      curl_mimepart* part = curl_mime_addpart(t->form);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->form);
  } else if (request.bodyWriter != nullptr) {
    t->bodyWriter = request.bodyWriter;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->bodyWriter->size));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  } else if (request.body) {
    t->body = *request.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // An empty view may have no memory behind it, and a null field would make curl read stdin.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.empty() ? "" : t->body.data());
  }
  std::unique_ptr<Driver> driver;
  {
    std::lock_guard lock(drivers_->mu);
    if (!drivers_->idle.empty()) {
      driver = std::move(drivers_->idle.back());
      drivers_->idle.pop_back();
    }
  }
  if (driver) driver->dropConnectionsIdleTooLong(SteadyClock::now());
  else driver = std::make_unique<Driver>(settings_);
  auto result = [&]() -> Result<Response> {
    if (request.ctx == nullptr) return driver->drive(*t);
    t->ctx = request.ctx;
    if (request.ctx->done()) return std::unexpected(t->abandoned());
    DoneCallback onDone = request.ctx->on_done([flag = t->cancelled, d = driver.get()] {
      flag->store(true);
      d->wake();
    });
    auto answer = driver->drive(*t);
    onDone.stop();
    return answer;
  }();
  drivers_->giveBack(std::move(driver));
  return result;
}

}  // namespace zx::http
