#include "standins/tls/tls_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zx::standins::tls {

namespace {

std::string sslError(std::string_view what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

struct TLSFront::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  std::uint16_t plainPort = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> accepted{0};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> conns;
  std::set<int> live;  // client sockets being relayed, cut on Stop

  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void run() {
    while (!stop) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted;
      std::lock_guard lock(mu);
      if (stop) {
        ::close(fd);
        return;
      }
      live.insert(fd);
      conns.emplace_back([this, fd] {
        relay(fd);
        std::lock_guard lock(mu);
        live.erase(fd);
        ::close(fd);
      });
    }
  }

  void relay(int fd) {
    // A peer that went away (or Stop cutting the socket) makes a TLS write fail; that must end
    // this relay, not the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int plain = -1;
    if (SSL_accept(ssl) == 1) {
      plain = ::socket(AF_INET, SOCK_STREAM, 0);
      auto addr = loopback(plainPort);
      if (::connect(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) pump(ssl, fd, plain);
      SSL_shutdown(ssl);
    }
    if (plain >= 0) ::close(plain);
    SSL_free(ssl);
  }

  void pump(SSL* ssl, int fd, int plain) {
    char buf[16384];
    while (!stop) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 100) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || ::send(plain, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        auto n = ::recv(plain, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
      }
    }
  }
};

Result<std::unique_ptr<TLSFront>> TLSFront::Start(const std::string& certFile, const std::string& keyFile,
                                                  std::uint16_t plainPort) {
  auto impl = std::make_unique<Impl>();
  impl->plainPort = plainPort;
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr) return fail(sslError("SSL_CTX_new"));
  if (SSL_CTX_use_certificate_chain_file(impl->ctx, certFile.c_str()) != 1) return fail(sslError("load certificate"));
  if (SSL_CTX_use_PrivateKey_file(impl->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail(sslError("load private key"));
  impl->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(0);
  socklen_t n = sizeof addr;
  if (impl->listener < 0 || ::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), n) != 0 ||
      ::listen(impl->listener, 16) != 0 || ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &n) != 0) {
    if (impl->listener >= 0) ::close(impl->listener);
    return fail("TLS listener: cannot listen on loopback");
  }
  impl->port = ntohs(addr.sin_port);
  impl->acceptor = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<TLSFront>(new TLSFront(std::move(impl)));
}

TLSFront::TLSFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSFront::~TLSFront() { Stop(); }

void TLSFront::Stop() {
  if (impl_->stop.exchange(true)) return;
  ::shutdown(impl_->listener, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
    // A relay may be waiting in a handshake that never comes; cutting its socket ends it.
    for (int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns) t.join();
}

std::uint16_t TLSFront::port() const { return impl_->port; }
std::size_t TLSFront::accepted() const { return impl_->accepted.load(); }

Result<TestCertificate> MakeTestCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return fail(sslError("test certificate"));
  X509_set_version(cert.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return fail(sslError("test certificate extension"));
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(sslError("sign test certificate"));

  TestCertificate out{dir + "/test-cert.pem", dir + "/test-key.pem"};
  FILE* c = std::fopen(out.certFile.c_str(), "w");
  if (c == nullptr) return fail("write " + out.certFile);
  PEM_write_X509(c, cert.get());
  std::fclose(c);
  int kfd = ::open(out.keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FILE* k = kfd >= 0 ? ::fdopen(kfd, "w") : nullptr;
  if (k == nullptr) return fail("write " + out.keyFile);
  PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  return out;
}

}  // namespace zx::standins::tls
