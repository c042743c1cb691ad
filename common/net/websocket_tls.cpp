// The wss:// side of the WebSocket client: TLS verified against the system roots plus any
// extra PEM certificates, over the transport the plain client opens.

#include "common/net/websocket.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "common/net/websocket_conn.hpp"
#include "common/net/websocket_dial.hpp"

namespace zx::net {

namespace wsdetail {

namespace {

namespace ssl = asio::ssl;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::size_t add_pem_certificates(X509_STORE* store, std::string_view pem) {
  std::size_t added = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added;
}

}  // namespace

Result<std::unique_ptr<WsConnection>> dial_tls(const ParsedUrl& target, const std::optional<ParsedUrl>& proxy,
                                               const WsDialOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // The system roots, when the machine has them; the extra bundle is added on top.
  ctx->set_default_verify_paths(ec);
  if (!options.extra_root_pem.empty())
    add_pem_certificates(SSL_CTX_get_cert_store(ctx->native_handle()), options.extra_root_pem);
  auto conn = std::make_unique<WsConn<TlsWs>>(*ctx);
  auto* raw = conn.get();
  auto st = run_opening(*conn, [&]() -> asio::awaitable<Status> {
    auto& ws = raw->ws();
    auto& stream = beast::get_lowest_layer(ws);
    auto token = asio::as_tuple(asio::use_awaitable);
    stream.expires_after(options.handshake_timeout);
    if (auto st = co_await open_transport(stream, target, proxy); !st) co_return st;
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return fail("tls: cannot set server name");
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, token);
    if (hec) {
      long verify = SSL_get_verify_result(tls.native_handle());
      if (verify != X509_V_OK) co_return fail(fmt::format("x509: {}", X509_verify_cert_error_string(verify)));
      co_return fail(fmt::format("tls: {}", hec.message()));
    }
    if (auto st = co_await upgrade(ws, target, options.headers); !st) co_return st;
    stream.expires_never();
    co_return Status{};
  });
  if (!st) return fail(st.error());
  conn->set_read_ahead(options.read_ahead_bytes);
  // The stream keeps a reference to its context's native handle, which OpenSSL counts itself.
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace wsdetail

std::size_t count_pem_certificates(std::string_view pem) { return wsdetail::add_pem_certificates(nullptr, pem); }

}  // namespace zx::net
