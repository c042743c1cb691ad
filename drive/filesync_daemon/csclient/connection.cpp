#include "drive/filesync_daemon/csclient/connection.hpp"

#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <fmt/format.h>

#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {
namespace {

using zx::logging::UserField;

// The dial settings shared by every connection of the process: once a patched bundle was
// loaded, every later dial trusts it too. Each dial works on a copy taken under the lock.
struct Dialer {
  std::mutex mu;
  std::string extraRoots;

  net::WsDialOptions snapshot() {
    std::lock_guard lock(mu);
    net::WsDialOptions o;
    o.extra_root_pem = extraRoots;
    return o;
  }
  void useRoots(std::string pem) {
    std::lock_guard lock(mu);
    extraRoots = std::move(pem);
  }
};

Dialer& dialer() {
  static Dialer d;
  return d;
}

// The record as logs show it, without any user:password part of its addresses.
std::string proxyText(const util::Proxies& p) {
  return fmt::format("{{HTTP:{} HTTPS:{}}}", logging::RedactURLUserInfo(p.HTTP), logging::RedactURLUserInfo(p.HTTPS));
}

// The dial address of a parsed proxy; an address without scheme is an HTTP proxy.
std::string dialAddress(const util::ProxyURL& u) {
  std::string out = (u.scheme.empty() ? std::string("http") : u.scheme) + "://";
  // The parsed credentials are plain text; written back into an address they need their escapes
  // again, or a "@" or ":" in a password would move the host.
  auto escaped = [](const std::string& s) { return boost::urls::encode(s, boost::urls::unreserved_chars); };
  if (!u.user.empty()) out += escaped(u.user) + (u.password.empty() ? "" : ":" + escaped(u.password)) + "@";
  out += u.host;
  if (!u.port.empty()) out += ":" + u.port;
  return out;
}

Result<std::unique_ptr<net::WsConnection>> conn(const std::string& url, const csConfigI& config,
                                                const std::string& userID) {
  auto proxies = config.Proxies();
  for (const auto& p : proxies) {
    auto proxyURL = p.HTTPSProxyURL(userID);
    if (!proxyURL || !*proxyURL) {
      auto e = UserField(userID).WithField("proxy", proxyText(p));
      if (!proxyURL) e = e.WithField("err", proxyURL.error());
      e.Debug("newConnection.ProxyError");
      continue;
    }
    UserField(userID).WithField("proxy", proxyText(p)).Info("");
    auto opts = dialer().snapshot();
    opts.proxy = dialAddress(**proxyURL);
    auto c = net::ws_dial(url, opts);
    if (c) return c;
    UserField(userID)
        .WithField("err", c.error())
        .WithField("proxy", proxyText(p))
        .WithField("response", "")
        .Debug("newConnection.ProxyConnectionError");
    if (c.error().message().find("x509:") == std::string::npos) continue;

    UserField(userID).WithField("err", c.error()).Debug("newConnection.SSLError: including patched certifi bundle.");
    auto pem = populateCertInTLSConfig(config, userID);
    if (!pem) {
      UserField(userID).WithField("err", pem.error()).Debug("newConnection: failed to include patched certifi bundle.");
      return fail(pem.error());
    }
    dialer().useRoots(*pem);
    opts = dialer().snapshot();
    opts.proxy = dialAddress(**proxyURL);
    c = net::ws_dial(url, opts);
    if (c) return c;
    UserField(userID)
        .WithField("err", c.error())
        .WithField("proxy", proxyText(p))
        .WithField("response", "")
        .Debug("newConnection.ProxyConnectionError after including certifi patched cert bundle.");
  }
  if (!proxies.empty())
    UserField(userID).Warn("newConnection.ProxyError: none of the proxies could be connected, go DIRECT");
  auto opts = dialer().snapshot();
  opts.proxy_from_environment = true;
  return net::ws_dial(url, opts);
}

}  // namespace

void resetDialerForTest() { dialer().useRoots({}); }

Result<std::string> populateCertInTLSConfig(const csConfigI& config, const std::string& userID) {
  auto location = config.FetchCertifiPatchLocation(userID);
  if (!location) return fail(location.error());
  std::ifstream in(*location, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) {
    Error err(fmt::format("open {}: no such file or directory", *location));
    UserField(userID).WithField("err", err).Debug("Failed to append self signed cert to RootCAs");
    return fail(err);
  }
  std::string pem = ss.str();
  if (net::count_pem_certificates(pem) == 0)
    UserField(userID).Debug("populateCertInTLSConfig: No certs appended, using system certs only");
  return pem;
}

connection::connection(std::unique_ptr<net::WsConnection> c, std::string uid, Clock& clock)
    : conn(std::move(c)), userID(std::move(uid)), clock_(&clock) {}

connection::~connection() { conn.reset(); }

Status connection::Close(const std::string& trace) {
  std::lock_guard lock(closedLock);
  if (closed) return {};
  auto st = conn->close();
  if (!st)
    UserField(userID).WithField("err", st.error()).WithField("trace", trace).Warn(
        "failed to close the underlying ws connection");
  closed = true;
  return st;
}

bool connection::isClosed() const {
  std::lock_guard lock(closedLock);
  return closed;
}

Result<WsRead> connection::ReadMessage() {
  if (isClosed()) return fail(ErrConnClosed);
  auto m = conn->read_message();
  if (!m) return fail(m.error().message());
  return WsRead{m->type, std::move(m->data)};
}

Error connectionI::ReadEach(const std::function<void()>& beforeRead, const std::function<Status(WsRead)>& each) {
  while (true) {
    beforeRead();
    auto m = ReadMessage();
    if (!m) return Error(m.error().message());
    if (auto st = each(std::move(*m)); !st) return st.error();
  }
}

Error connection::ReadEach(const std::function<void()>& beforeRead, const std::function<Status(WsRead)>& each) {
  if (isClosed()) return Error(ErrConnClosed);
  // The reader's own failure wins over the one that ending the reading gives.
  std::optional<Error> failed;
  std::promise<Error> ended;
  auto end = ended.get_future();
  beforeRead();
  conn->read_each(
      [&](net::WsMessage m) {
        auto st = each(WsRead{m.type, std::move(m.data)});
        if (!st) {
          failed = st.error();
          return false;
        }
        beforeRead();
        return true;
      },
      [&](const Error& why) { ended.set_value(failed ? *failed : Error(why.message())); });
  return end.get();
}

Status connection::SetReadDeadline(Clock::time_point t) {
  return conn->set_read_deadline(std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - clock_->now()));
}

Status connection::WriteMessage(int type, std::string_view data) {
  if (isClosed()) return fail(ErrConnClosed);
  std::lock_guard lock(writeLock);
  return conn->write_message(type, data);
}

void connection::WriteAsync(int type, std::string_view data, std::shared_ptr<const void> keep,
                            std::function<void(Status)> done) {
  if (isClosed()) {
    done(fail(ErrConnClosed));
    return;
  }
  conn->write_async(type, data, std::move(keep), std::move(done));
}

Result<std::shared_ptr<connection>> newConnection(const std::string& url, const csConfigI& config,
                                                  const std::string& userID, Clock& clock,
                                                  Clock::duration readDeadline) {
  auto ws = conn(url, config, userID);
  if (!ws) return fail(ws.error());
  auto c = std::make_shared<connection>(std::move(*ws), userID, clock);
  c->conn->set_pong_handler([raw = c.get(), &clock, readDeadline](std::string_view) {
    if (auto st = raw->SetReadDeadline(clock.now() + readDeadline); !st)
      UserField(raw->userID).WithField("error", st.error()).Error("Failed to set read deadline");
  });
  return c;
}

Result<std::shared_ptr<connectionI>> connecter::connect() {
  auto c = newConnection(url, config, userID, clock_, readDeadline_);
  if (!c) return fail(c.error());
  return std::shared_ptr<connectionI>(std::move(*c));
}

}  // namespace zx::csclient
