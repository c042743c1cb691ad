#pragma once

// TLS for the stand-ins' loopback servers: a self-signed test certificate made when a test or a
// local stack starts, and a front that ends TLS on a port of its own and relays each
// connection's plaintext to a plain server, so that the plain server sees the same bytes with or
// without TLS (HTTP routes and WebSocket upgrades alike).

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace zx::standins::tls {

// A self-signed certificate for 127.0.0.1; its private key never leaves the given folder.
struct TestCertificate {
  std::string certFile;
  std::string keyFile;
};
Result<TestCertificate> MakeTestCertificate(const std::string& dir);

class TLSFront {
 public:
  struct Impl;

  // Listens on a free loopback port with this certificate and private key (PEM files).
  static Result<std::unique_ptr<TLSFront>> Start(const std::string& certFile, const std::string& keyFile,
                                                 std::uint16_t plainPort);
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  // Closes the listener and waits for every relay to end. Safe to call more than once.
  void Stop();
  std::uint16_t port() const;
  // Connections accepted, whether or not their TLS handshake succeeded.
  std::size_t accepted() const;

 private:
  explicit TLSFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::standins::tls
