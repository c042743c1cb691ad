#include "drive/filesync_daemon/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::httpclient {

namespace {

using SteadyClock = std::chrono::steady_clock;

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
  std::string method;
  std::string url;
  std::string body;
  bool hasBody = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string statusText;
  std::string responseBody;
  bool headerSeen = false;
  std::optional<SteadyClock::time_point> headerDeadline;

  std::promise<Result<Response>> done;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  Error failure(CURLcode code) const {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    std::string text = fmt::format("{} \"{}\": {}", methodTitle(method), url, detail);
    if (code == CURLE_OPERATION_TIMEDOUT) return Error(kErrTimeout, std::move(text));
    return Error(std::move(text));
  }
};

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->responseBody.append(data, size * n);
  return size * n;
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

}  // namespace

// Drives every transfer of one client on a thread of its own, so that the connection cache is
// shared and the header wait can be timed from the moment the request is written.
struct HTTPClient::Engine {
  const ClientSettings settings;

  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> queue;
  bool stopping = false;
  CURLM* multi = nullptr;  // replaced only under mu, so that wake-ups never reach a freed handle

  std::list<std::unique_ptr<Transfer>> active;
  std::optional<SteadyClock::time_point> idleSince;
  std::thread worker;

  explicit Engine(ClientSettings s) : settings(s) {
    initCurl();
    multi = newMulti();
    worker = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      curl_multi_wakeup(multi);
    }
    worker.join();
    curl_multi_cleanup(multi);
  }

  CURLM* newMulti() const {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, settings.maxIdleConns);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);  // no limit on connections in use
    return m;
  }

  std::future<Result<Response>> submit(std::unique_ptr<Transfer> t) {
    auto f = t->done.get_future();
    std::lock_guard lock(mu);
    if (stopping) {
      t->done.set_value(fail("http client: closed"));
      return f;
    }
    queue.push_back(std::move(t));
    curl_multi_wakeup(multi);
    return f;
  }

  void finish(std::list<std::unique_ptr<Transfer>>::iterator it, Result<Response> result) {
    curl_multi_remove_handle(multi, (*it)->easy);
    (*it)->done.set_value(std::move(result));
    active.erase(it);
    if (active.empty()) idleSince = SteadyClock::now();
  }

  // The request counts as written once the transfer has begun and the whole body is out.
  void watchHeaders(Transfer& t, SteadyClock::time_point now) {
    if (t.headerSeen || t.headerDeadline) return;
    curl_off_t pretransfer = 0, uploaded = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (pretransfer > 0 && static_cast<std::size_t>(uploaded) >= t.body.size()) {
      t.headerDeadline = now + settings.responseHeaderTimeout;
    }
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        // Idle connections are closed once the client has been idle for the idle time.
        if (active.empty() && queue.empty() && idleSince &&
            SteadyClock::now() - *idleSince >= settings.idleConnTimeout) {
          curl_multi_cleanup(multi);
          multi = newMulti();
          idleSince.reset();
        }
        while (!queue.empty()) {
          auto t = std::move(queue.front());
          queue.pop_front();
          curl_multi_add_handle(multi, t->easy);
          active.push_back(std::move(t));
        }
      }

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy == msg->easy_handle; });
        if (it == active.end()) continue;
        CURLcode code = msg->data.result;
        if (code != CURLE_OK) {
          finish(it, fail((*it)->failure(code)));
          continue;
        }
        long status = 0;
        curl_easy_getinfo((*it)->easy, CURLINFO_RESPONSE_CODE, &status);
        finish(it, Response{static_cast<int>(status), std::move((*it)->statusText), std::move((*it)->responseBody)});
      }

      auto now = SteadyClock::now();
      std::optional<SteadyClock::time_point> next;
      for (auto it = active.begin(); it != active.end();) {
        auto cur = it++;
        Transfer& t = **cur;
        watchHeaders(t, now);
        if (t.headerSeen || !t.headerDeadline) continue;
        if (now >= *t.headerDeadline) {
          std::string text =
              fmt::format("{} \"{}\": {}", methodTitle(t.method), t.url, ErrResponseHeaderTimeout.text);
          finish(cur, fail(Error(ErrResponseHeaderTimeout, std::move(text))));
          continue;
        }
        if (!next || *t.headerDeadline < *next) next = t.headerDeadline;
      }

      long waitMs = 1000;
      if (next) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        waitMs = std::clamp<long>(static_cast<long>(until), 0, waitMs);
      }
      if (active.empty() && idleSince) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(*idleSince + settings.idleConnTimeout - now).count();
        waitMs = std::clamp<long>(static_cast<long>(until), 0, waitMs);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }

    for (auto it = active.begin(); it != active.end();) {
      auto cur = it++;
      finish(cur, fail("http client: closed"));
    }
    std::lock_guard lock(mu);
    for (auto& t : queue) t->done.set_value(fail("http client: closed"));
    queue.clear();
  }
};

HTTPClient::HTTPClient(ClientSettings settings, Limiter& limiter, Clock::duration limiterWait)
    : settings_(settings), limiter_(limiter), limiterWait_(limiterWait),
      engine_(std::make_unique<Engine>(settings)) {}

HTTPClient::~HTTPClient() = default;

Result<Response> HTTPClient::Do(std::string_view method, std::string_view url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string* body) {
  // An address that does not parse is refused before anything is sent.
  CURLU* parsed = curl_url();
  std::string urlText(url);
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, urlText.c_str(), 0);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK) return fail(fmt::format("parse \"{}\": {}", urlText, curl_url_strerror(uc)));

  auto t = std::make_unique<Transfer>();
  t->method = std::string(method);
  t->url = urlText;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail("http client: cannot create a request");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  bool tls = urlText.starts_with("https:") || urlText.starts_with("HTTPS:");
  auto connectLimit = settings_.dialTimeout + (tls ? settings_.tlsHandshakeTimeout : std::chrono::milliseconds(0));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.overallTimeout.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings_.expectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(settings_.idleConnTimeout).count())));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  for (const auto& [name, value] : headers) t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue": the body goes out with the request.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (body != nullptr) {
    t->body = *body;
    t->hasBody = true;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  }
  return engine_->submit(std::move(t)).get();
}

Limiter& httpHostsLimiter() {
  static Limiter* limiter = new Limiter(10);  // lives for the whole process
  return *limiter;
}

HTTPClient& httpClient() {
  static HTTPClient* client = new HTTPClient(ClientSettings{}, httpHostsLimiter(), kHTTPHostsLimiterWait);
  return *client;
}

Status HTTPJSONWithClient(std::string_view method, std::string_view server, std::string_view endpoint,
                          const nlohmann::ordered_json* body, nlohmann::json* result, HTTPClient& client,
                          std::string_view userID) {
  auto permit = client.limiter().acquire_for(client.limiterWait());
  if (!permit) {
    if (permit.error().is(kErrTimeout)) return fail(Error(ErrTimeoutSemaphoreTimeout));
    return fail(permit.error());
  }

  std::optional<std::string> encoded;
  if (body != nullptr) {
    try {
      encoded = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(std::string("json: ") + e.what());
    }
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (encoded) headers.emplace_back("Content-Type", "application/json");

  std::string url = std::string(server) + std::string(endpoint);
  auto res = client.Do(method, url, headers, encoded ? &*encoded : nullptr);
  if (!res) {
    logging::UserField(userID).WithField("err", res.error()).Debug("HTTPClient.Do");
    return fail(res.error());
  }

  if (res->status != 200) {
    return fail(Error(fmt::format("HTTP {}: {}", res->statusText, res->body)).with_status(res->status));
  }
  // One JSON value; what follows it is not read, as a streaming decoder would leave it.
  std::istringstream in(res->body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    bool blank = std::all_of(res->body.begin(), res->body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (blank) return fail("EOF");
    return fail(std::string("decode answer: ") + e.what());
  }
  if (result != nullptr) *result = std::move(value);
  return {};
}

Status PutJSON(std::string_view server, std::string_view endpoint, const nlohmann::ordered_json* body,
               nlohmann::json* result, std::string_view userID) {
  return HTTPJSONWithClient("PUT", server, endpoint, body, result, httpClient(), userID);
}

std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool onlyDots = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~' || c == '@' || (c == '.' && !onlyDots);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace zx::httpclient
