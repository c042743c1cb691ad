/*
 * Dials a service over TLS and writes a timestamped record of what happened: the timeouts, the
 * negotiated parameters, both addresses, the verdict on the certificate and the chain itself.
 * ScanTLS retries with growing timeouts and stops at the first connection that completes its
 * handshake. One Deadline covers the connect and the handshake of an attempt, and a Connection
 * owns what the attempt opened. Verification is a separate step after the handshake, so a server
 * with a bad certificate is still described in full.
 */
#include "diagpack/src/tls_scan.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/duration.hpp"
#include "common/log/caller.hpp"

namespace zx::diagpack {
namespace {

// Records, each beginning with the address and the local time to the microsecond.
class ScanLog {
 public:
  ScanLog(std::string address, Clock& clock) : address_(std::move(address)), clock_(clock) {}

  void record(std::string_view message) {
    auto now = clock_.now();
    // The remainder is the part below one second, padded to six digits: 42 microseconds print as
    // ".000042".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    text_ += fmt::format("ScanTLS {} {}.{:06} {}", address_, log::LocalTime(now, "%Y/%m/%d %H:%M:%S"), micros, message);
    // Callers may end a message with a newline or not. A message of several lines, such as a PEM
    // certificate, gets one prefix in front of its first line only.
    if (!message.ends_with('\n')) text_ += '\n';
  }
  // Moves the text out, so it is meant as the last call on the log.
  std::string take() { return std::move(text_); }

 private:
  std::string address_;
  Clock& clock_;
  std::string text_;
};

// An event that a timer of the clock raises at the deadline, so that waits on sockets end on
// the clock's time rather than the system's.
class Deadline {
 public:
  Deadline(Clock& clock, Clock::time_point when) : event_(std::make_shared<Event>()) {
    // The callback holds its own share of the event, so the descriptor stays open for raise even
    // if the Deadline is gone by then.
    timer_ = clock.at(when, [event = event_] { event->raise(); });
  }
  // Waits until the socket is ready for the events; fails when the deadline comes first.
  Status wait(int sock, short events) const {
    pollfd fds[2] = {{sock, events, 0}, {event_->fd, POLLIN, 0}};
    // Polls without a timeout of its own, because the event ends the wait. After an interrupting
    // signal the call is simply repeated: the deadline is a fixed point in time and does not move.
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    }
    // The deadline wins when both are ready. The event is never read back, so once raised it makes
    // later waits on this Deadline fail at once. An error on the socket also ends the wait as
    // success, and the caller's next call on the socket finds it.
    if (fds[1].revents != 0) return fail("i/o timeout");
    return {};
  }

 private:
  struct Event {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Event() { ::close(fd); }
    void raise() const {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  };
  std::shared_ptr<Event> event_;
  Clock::Timer timer_;
};

// Owns the socket and the TLS objects of one attempt, in whatever state it stopped: members not
// yet reached keep their empty values and are skipped. Copying is off because two owners would
// free the same handles twice.
struct Connection {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and this
    // line must.
    if (fd >= 0) ::close(fd);
  }
};

// Reports the oldest error in OpenSSL's queue for this thread and drops the rest, so they cannot
// turn up in a later message. An empty queue is read as the peer having closed the connection.
std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "EOF";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool isIPLiteral(const std::string& host) {
  // The 16 bytes of an IPv6 address also hold the 4 of an IPv4 one, so one buffer serves both
  // attempts. Only the return values matter.
  in6_addr any{};
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

std::string endpoint(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

std::string localAddr(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return endpoint(addr);
}

std::string remoteAddr(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return endpoint(addr);
}

// Tries the resolved addresses in order and returns the first connected socket, which the caller
// then owns. If none connects, the error names the last cause.
Result<int> connectTCP(const std::string& host, std::uint32_t port, const std::string& address, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("dial tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // The socket must be non-blocking: connect then returns EINPROGRESS at once and the waiting is
    // left to the deadline. The TLS handshake relies on the same mode.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto ready = deadline.wait(fd, POLLOUT); !ready) {
        ::close(fd);
        // Gives up without trying the next address, which would have to share the deadline that
        // has just passed.
        return fail(fmt::format("dial tcp {}: {}", address, ready.error().message()));
      }
      // A refused connection makes the socket writable too, so only SO_ERROR tells success from
      // failure. Its value goes into errno so that the message below works for immediate and
      // delayed failures alike.
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      errno = soError;
      rc = soError == 0 ? 0 : -1;
    }
    if (rc == 0) return fd;
    last = fmt::format("connect: {}", std::strerror(errno));
    ::close(fd);
  }
  return fail(fmt::format("dial tcp {}: {}", address, last));
}

Status handshake(Connection& conn, const std::string& host, const Deadline& deadline) {
  conn.ctx = SSL_CTX_new(TLS_client_method());
  if (conn.ctx == nullptr) return fail(sslError());
  // The scan records what the server presents; whether it is trusted is checked afterwards.
  SSL_CTX_set_verify(conn.ctx, SSL_VERIFY_NONE, nullptr);
  conn.ssl = SSL_new(conn.ctx);
  if (conn.ssl == nullptr) return fail(sslError());
  SSL_set_fd(conn.ssl, conn.fd);
  // A server name is a host name: IP addresses are not sent.
  if (!isIPLiteral(host)) SSL_set_tlsext_host_name(conn.ssl, host.c_str());
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry there could make it
    // misread the result.
    ERR_clear_error();
    int rc = SSL_connect(conn.ssl);
    if (rc == 1) return {};
    int reason = SSL_get_error(conn.ssl, rc);
    // Not a failure: OpenSSL needs the socket to become readable or writable, and the same call is
    // then repeated. The direction may change from round to round.
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (auto ready = deadline.wait(conn.fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready) {
        return fail(ready.error());
      }
      continue;
    }
    if (reason == SSL_ERROR_SYSCALL && errno != 0) return fail(std::strerror(errno));
    return fail(sslError());
  }
}

// Connects and completes the handshake within the timeout, verification off.
Result<std::unique_ptr<Connection>> dialTLS(const std::string& host, std::uint32_t port, const std::string& address,
                                            std::chrono::nanoseconds timeout, Clock& clock) {
  // Taken before the name is looked up, and shared by the connect and the handshake: time spent on
  // the first is missing from the second.
  Deadline deadline(clock, clock.now() + timeout);
  auto conn = std::make_unique<Connection>();
  auto fd = connectTCP(host, port, address, deadline);
  if (!fd) return fail(fd.error().wrap("Error dialing"));
  // Handed over at once, so that the returns below close the socket through the Connection.
  conn->fd = *fd;
  if (auto shook = handshake(*conn, host, deadline); !shook) return fail(shook.error().wrap("Error dialing"));
  if (SSL_is_init_finished(conn->ssl) != 1) return fail(Error("handshake not complete").wrap("Error during handshake"));
  return conn;
}

void logTlsConnectionState(ScanLog& log, const Connection& conn, const std::string& host) {
  // These are the protocol's own numbers in hex: TLS 1.3 prints as 0x304, and its suite
  // TLS_AES_128_GCM_SHA256 as 0x1301.
  log.record(fmt::format("TLS version: 0x{:x}\n", SSL_version(conn.ssl)));
  log.record(fmt::format("Servername: {}\n", host));
  const SSL_CIPHER* cipher = SSL_get_current_cipher(conn.ssl);
  log.record(fmt::format("Cipher suite: 0x{:x}\n", cipher != nullptr ? SSL_CIPHER_get_protocol_id(cipher) : 0));
  log.record(fmt::format("Handshake complete: {}\n", SSL_is_init_finished(conn.ssl) == 1));
}

// Checks the presented chain against the default trust store, for a server's purpose, at the given
// time and for the given host. An empty string means success. The leaf is borrowed from the
// connection and must not be freed here.
std::string verifyChain(const Connection& conn, const std::string& host, Clock::time_point at) {
  X509* leaf = SSL_get0_peer_certificate(conn.ssl);
  if (leaf == nullptr) return "the server sent no certificate";
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::string failure;
  if (store == nullptr || ctx == nullptr || X509_STORE_set_default_paths(store) != 1 ||
      X509_STORE_CTX_init(ctx, store, leaf, SSL_get_peer_cert_chain(conn.ssl)) != 1) {
    failure = sslError();
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // The caller's clock decides whether a certificate has expired, not the system's.
    X509_VERIFY_PARAM_set_time(param, std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    // Set before X509_verify_cert, which then matches the name or address along with the chain. An
    // IP address needs its own setter because certificates list addresses apart from host names.
    if (isIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    if (X509_verify_cert(ctx) != 1) failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return failure;
}

void logTlsVerifyHostname(ScanLog& log, const Connection& conn, const std::string& host, Clock::time_point at) {
  std::string failure = verifyChain(conn, host, at);
  log.record(failure.empty() ? std::string("Hostname verified OK\n") : fmt::format("Failed to verify hostname: {}\n", failure));
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // Copies the text, because data points into the BIO's memory and is gone after BIO_free.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

void logTlsCertificates(ScanLog& log, const Connection& conn) {
  // On the client side the chain begins with the server's own certificate, so that is number 0. A
  // null chain records nothing.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(conn.ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    log.record(fmt::format("Certificate {}:\n{}\n", i, pem(sk_X509_value(chain, i))));
  }
}

// A server that goes away mid-handshake makes a write fail, which must end the attempt and not
// the process: SIGPIPE stays blocked for this thread while it scans, and one that came is taken.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalBlocked() {
    timespec none{};
    // The zero timeout makes this take only signals already pending. It must come before the old
    // mask returns, or a pending SIGPIPE would be delivered at that moment.
    while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_{}, previous_{};
};

}  // namespace

Output Service::ScanTLS(Clock& clock) const {
  PipeSignalBlocked blocked;
  const std::string address = fmt::format("{}:{}", Domain, Port);
  ScanLog log(address, clock);
  auto timeout = kFirstDialTimeout;
  log.record(fmt::format("Start dialing with {} timeout\n", duration::format(timeout)));
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kDialAttempts; ++attempt) {
    // Serves twice: as the start of the reported dialing time and as the moment for which the
    // certificate is checked.
    const auto start = clock.now();
    auto conn = dialTLS(Domain, Port, address, timeout, clock);
    if (!conn) {
      last = conn.error();
      // The last failure is not logged as a retry; it goes into the returned status instead.
      if (attempt == kDialAttempts) break;
      // Multiplies before dividing, since 175 / 100 alone would be 1 in integers. A timeout of 4 s
      // would grow to 7 s and then to 12.25 s.
      timeout = timeout * 175 / 100;
      log.record(conn.error().wrap(fmt::format("Error dialing TLS, retrying with {} timeout\n", duration::format(timeout))).message());
      continue;
    }
    log.record(fmt::format("Done dialing in: {}\n", duration::format(clock.now() - start)));
    logTlsConnectionState(log, **conn, Domain);
    log.record(fmt::format("LocalAddr: {}\n", localAddr((*conn)->fd)));
    log.record(fmt::format("RemoteAddr: {}\n", remoteAddr((*conn)->fd)));
    logTlsVerifyHostname(log, **conn, Domain, start);
    logTlsCertificates(log, **conn);
    return {log.take(), {}};
  }
  // The log goes back with the failure, so the records of the earlier attempts are not lost. last
  // is set here because each failed attempt stores its error before leaving the loop.
  return {log.take(), fail(last->wrap("No connection has been established"))};
}

}  // namespace zx::diagpack
