#include "standins/collection_server/backend_server.hpp"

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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "proto/collections.pb.h"

namespace zx::collserver {

namespace {

using net::HttpRequest;
using net::HttpResponse;
using json = nlohmann::json;

std::string randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  return hex::encode(bytes);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A public key text: a serialized PublicUserKey in standard base64; gives its verify half.
std::optional<std::pair<std::uint64_t, VerifyKey>> verifyHalf(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return std::nullopt;
  ::collection::PublicUserKey record;
  if (!record.ParseFromString(*bytes) || !record.has_verify_key()) return std::nullopt;
  VerifyKey key;
  key.protocol = record.verify_key().protocol_version();
  key.key = record.verify_key().key();
  return std::pair{record.key_version(), key};
}

HttpResponse jsonAnswer(int status, const json& body) { return HttpResponse::Json(status, body.dump()); }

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

// Ends TLS on a loopback port and relays each connection's plaintext to the HTTP server, so
// the routes see the same requests with or without TLS.
class TLSFront {
 public:
  static Result<std::unique_ptr<TLSFront>> Start(const BackendOptions& options, std::uint16_t plainPort) {
    auto front = std::unique_ptr<TLSFront>(new TLSFront(plainPort));
    front->ctx_ = SSL_CTX_new(TLS_server_method());
    if (front->ctx_ == nullptr) return fail(sslError("SSL_CTX_new"));
    if (SSL_CTX_use_certificate_chain_file(front->ctx_, options.tlsCertFile.c_str()) != 1)
      return fail(sslError("load certificate"));
    if (SSL_CTX_use_PrivateKey_file(front->ctx_, options.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail(sslError("load private key"));
    front->listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto addr = loopback(0);
    socklen_t n = sizeof addr;
    if (::bind(front->listener_, reinterpret_cast<sockaddr*>(&addr), n) != 0 || ::listen(front->listener_, 16) != 0 ||
        ::getsockname(front->listener_, reinterpret_cast<sockaddr*>(&addr), &n) != 0)
      return fail("TLS listener: cannot listen on loopback");
    front->port_ = ntohs(addr.sin_port);
    front->acceptor_ = std::thread([f = front.get()] { f->run(); });
    return front;
  }
  ~TLSFront() {
    Stop();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  void Stop() {
    if (stop_.exchange(true)) return;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  explicit TLSFront(std::uint16_t plainPort) : plainPort_(plainPort) {}

  void run() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        relay(fd);
        ::close(fd);
      });
    }
  }

  void relay(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int plain = -1;
    if (SSL_accept(ssl) == 1) {
      plain = ::socket(AF_INET, SOCK_STREAM, 0);
      auto addr = loopback(plainPort_);
      if (::connect(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) pump(ssl, fd, plain);
    }
    if (plain >= 0) ::close(plain);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  void pump(SSL* ssl, int fd, int plain) {
    char buf[16384];
    while (!stop_) {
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

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t plainPort_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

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

  TestCertificate out{dir + "/backend-cert.pem", dir + "/backend-key.pem"};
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

struct BackendServer::Impl {
  std::shared_ptr<KeyDirectory> keys;
  BackendOptions options;
  net::HttpServer http;
  std::unique_ptr<TLSFront> tls;

  struct Claim {
    std::string displayName;
    std::string secret;
    bool registered = false;
  };
  struct Forced {
    int status;
    int left;
    std::string body;
  };

  mutable std::mutex mu;
  std::map<std::string, bool> globalSync;
  std::map<std::string, std::vector<json>> devices;
  std::map<std::pair<std::string, std::string>, std::string> keyval;
  std::set<std::string> migrated;
  std::map<std::string, Claim> claims;
  std::map<std::string, Forced> forced;
  std::vector<BackendExchange> exchanges;
  std::string lastRegistration;

  Impl(std::shared_ptr<KeyDirectory> k, BackendOptions o)
      : keys(std::move(k)), options(o), http(net::HttpServerOptions{.port = o.port}) {}

  HttpResponse record(const HttpRequest& req, HttpResponse resp, std::string refusal = {}) {
    BackendExchange ex{req.method, req.path, req.target, req.body, {}, resp.status, std::move(refusal)};
    ex.headers = req.headers.fields();
    std::lock_guard lock(mu);
    exchanges.push_back(std::move(ex));
    return resp;
  }

  // Checks the signature headers; the refusal text names the failing step.
  std::optional<std::string> verifySigned(const HttpRequest& req) const {
    auto header = [&](std::string_view name) { return std::string(req.headers.get(name).value_or("")); };
    if (header("Accept-Version") != "v8") return "missing Accept-Version v8";
    if (header("Content-Type") != "application/json") return "missing Content-Type application/json";
    const std::string user = header("x-user-id");
    const std::string device = header("x-device-id");
    auto dkv = decimal(header("x-device-key-version"));
    auto ukv = decimal(header("x-user-key-version"));
    auto dsig = base64::decode(header("x-device-signature"));
    auto usig = base64::decode(header("x-user-signature"));
    if (user.empty() || device.empty() || !dkv || !ukv || !dsig || !usig || dsig->empty() || usig->empty())
      return "signature headers missing or malformed";
    const std::string signedText = fmt::format("{};{};{}", req.path, req.method, req.body);
    auto dkey = keys->DeviceKey(user, device, *dkv);
    if (!dkey) return "unknown device key";
    if (!Verify(*dkey, signedText, *dsig)) return "device signature does not verify";
    auto ukey = keys->UserKey(user, *ukv);
    if (!ukey) return "unknown user key";
    if (!Verify(*ukey, *dsig, *usig)) return "user signature does not verify";
    if (dkey->expired) return "device key expired";
    if (ukey->expired) return "user key expired";
    return std::nullopt;
  }

  std::optional<HttpResponse> takeForced(const std::string& route) {
    std::lock_guard lock(mu);
    auto it = forced.find(route);
    if (it == forced.end() || it->second.left == 0) return std::nullopt;
    if (it->second.left > 0) --it->second.left;
    return HttpResponse::Json(it->second.status, it->second.body);
  }

  // A signed route: verified first, then forced statuses, then the handler with the signer.
  void signedRoute(const std::string& method, const std::string& route,
                   std::function<HttpResponse(const HttpRequest&, const std::string& user)> handler) {
    http.Handle(method, route, [this, key = method + " " + route, handler](const HttpRequest& req) {
      if (auto refusal = verifySigned(req))
        return record(req, HttpResponse::Text(401, *refusal), *refusal);
      if (auto f = takeForced(key)) return record(req, std::move(*f));
      return record(req, handler(req, std::string(req.headers.get("x-user-id").value_or(""))));
    });
  }

  void plainRoute(const std::string& method, const std::string& route,
                  std::function<HttpResponse(const HttpRequest&)> handler) {
    http.Handle(method, route, [this, key = method + " " + route, handler](const HttpRequest& req) {
      if (auto f = takeForced(key)) return record(req, std::move(*f));
      return record(req, handler(req));
    });
  }

  void routes() {
    signedRoute("GET", "/users/global_sync/user/{user}", [this](const HttpRequest& req, const std::string& user) {
      if (req.param("user") != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      auto it = globalSync.find(user);
      return jsonAnswer(200, json{{"sync", it == globalSync.end() || it->second}});
    });

    signedRoute("POST", "/users/devices/keys/{device}/expire", [this](const HttpRequest& req, const std::string& user) {
      std::string device(req.param("device"));
      if (device != req.headers.get("x-device-id").value_or("")) return HttpResponse::Text(403, "not your device");
      auto version = decimal(req.headers.get("x-device-key-version").value_or(""));
      keys->ExpireDeviceKey(user, device, version.value_or(0));
      return jsonAnswer(200, json::object());
    });

    signedRoute("GET", "/users/devices/keys", [this](const HttpRequest& req, const std::string& user) {
      if (req.query_value("user_id").value_or("") != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      json list = json::array();
      for (const auto& d : devices[user]) list.push_back(d);
      return jsonAnswer(200, json{{"devices", list}});
    });

    signedRoute("PUT", "/users/keyval", [this](const HttpRequest& req, const std::string& user) {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.value("key", json()).is_string() || !body.value("val", json()).is_string())
        return HttpResponse::Text(400, "bad keyval body");
      if (body.value("user_id", std::string()) != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      keyval[{user, body["key"].get<std::string>()}] = body["val"].get<std::string>();
      return jsonAnswer(200, json::object());
    });

    signedRoute("GET", "/users/keyval", [this](const HttpRequest& req, const std::string& user) {
      if (req.query_value("user_id").value_or("") != user) return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      auto it = keyval.find({user, std::string(req.query_value("key").value_or(""))});
      if (it == keyval.end()) return HttpResponse::Text(404, "no such key");
      return jsonAnswer(200, json{{"value", it->second}});
    });

    signedRoute("POST", "/users/migrate_sync_maps", [this](const HttpRequest& req, const std::string& user) {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || body.value("user_id", std::string()) != user)
        return HttpResponse::Text(403, "not your user");
      std::lock_guard lock(mu);
      if (!migrated.insert(user).second) return HttpResponse::Text(409, "CONFLICT");
      return jsonAnswer(200, json::object());
    });

    if (options.testRoutes) testAccountRoutes();
  }

  void testAccountRoutes() {
    plainRoute("POST", "/users", [this](const HttpRequest& req) {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || body.value("user_id", std::string()).empty())
        return HttpResponse::Text(400, "bad claim body");
      std::lock_guard lock(mu);
      auto [it, fresh] = claims.try_emplace(body["user_id"].get<std::string>());
      if (!fresh) return HttpResponse::Text(409, "user exists");
      it->second.displayName = body.value("display_name", std::string());
      it->second.secret = randomHex(16);
      return jsonAnswer(200, json::object());
    });

    plainRoute("GET", "/test/users/secret", [this](const HttpRequest& req) {
      if (req.query_value("secret_type").value_or("") != "account_setup")
        return HttpResponse::Text(400, "unknown secret type");
      std::lock_guard lock(mu);
      auto it = claims.find(std::string(req.query_value("user_id").value_or("")));
      if (it == claims.end()) return HttpResponse::Text(404, "no such claim");
      return jsonAnswer(200, json{{"secret", it->second.secret},
                                  {"metadata", {{"key_version", options.testKeyVersion}}}});
    });

    plainRoute("PUT", "/users", [this](const HttpRequest& req) { return registerUser(req); });
  }

  HttpResponse registerUser(const HttpRequest& req) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return HttpResponse::Text(400, "bad registration body");
    const std::string user = body.value("user_id", std::string());
    {
      std::lock_guard lock(mu);
      lastRegistration = req.body;
      auto it = claims.find(user);
      if (it == claims.end() || it->second.registered) return HttpResponse::Text(404, "no open claim");
      if (body.value("secret", std::string()) != it->second.secret) return HttpResponse::Text(403, "wrong secret");
    }
    auto pubKeys = body.value("public_keys", json::object());
    auto device = body.value("device", json::object());
    auto userKey = verifyHalf(pubKeys.value("public_key", std::string()));
    auto logViewer = verifyHalf(pubKeys.value("log_viewer_key", std::string()));
    auto deviceKey = verifyHalf(device.value("public_key", std::string()));
    const std::string deviceID = device.value("device_id", std::string());
    if (!userKey || !logViewer || !deviceKey || deviceID.empty() ||
        body.value("wrapped_keys", json::object()).value("wrapped_log_viewer_private_key", std::string()).empty())
      return HttpResponse::Text(400, "registration keys missing");
    if (userKey->first != options.testKeyVersion) return HttpResponse::Text(400, "wrong user key version");
    keys->AddUserKey(user, userKey->first, userKey->second);
    keys->AddDeviceKey(user, deviceID, deviceKey->first, deviceKey->second);
    auto mail = collection::NewID();
    if (!mail) return HttpResponse::Text(500, "no random source");
    std::lock_guard lock(mu);
    claims[user].registered = true;
    devices[user].push_back(json{{"device_id", deviceID},
                                 {"device_name", device.value("device_name", std::string())},
                                 {"platform", device.value("platform", std::string())},
                                 {"public_key", device.value("public_key", std::string())},
                                 {"is_active", true}});
    return jsonAnswer(200, json{{"mail_collection_id", mail->UUID()}});
  }
};

Result<std::unique_ptr<BackendServer>> BackendServer::Start(std::shared_ptr<KeyDirectory> keys,
                                                            BackendOptions options) {
  auto impl = std::make_unique<Impl>(std::move(keys), options);
  impl->routes();
  if (auto st = impl->http.Start(); !st) return fail(st.error().wrap("backend server"));
  if (!options.tlsCertFile.empty() && !options.tlsKeyFile.empty()) {
    auto tls = TLSFront::Start(options, impl->http.port());
    if (!tls) return fail(tls.error().wrap("backend server"));
    impl->tls = std::move(*tls);
  }
  return std::unique_ptr<BackendServer>(new BackendServer(std::move(impl)));
}

BackendServer::BackendServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BackendServer::~BackendServer() { Stop(); }
void BackendServer::Stop() {
  if (impl_->tls) impl_->tls->Stop();
  impl_->http.Stop();
}
std::uint16_t BackendServer::Port() const { return impl_->tls ? impl_->tls->port() : impl_->http.port(); }
std::string BackendServer::URL() const {
  return impl_->tls ? fmt::format("https://127.0.0.1:{}", impl_->tls->port()) : impl_->http.base_url();
}

void BackendServer::SetGlobalSync(const std::string& userID, bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->globalSync[userID] = on;
}

void BackendServer::AddDevice(const std::string& userID, const std::string& deviceJSON) {
  std::lock_guard lock(impl_->mu);
  impl_->devices[userID].push_back(json::parse(deviceJSON));
}

void BackendServer::ForceStatus(const std::string& methodAndRoute, int status, int times, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->forced[methodAndRoute] = Impl::Forced{status, times, std::move(body)};
}

std::vector<BackendExchange> BackendServer::Exchanges() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exchanges;
}

std::optional<std::string> BackendServer::KeyVal(const std::string& userID, const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->keyval.find({userID, key});
  if (it == impl_->keyval.end()) return std::nullopt;
  return it->second;
}

void BackendServer::SetKeyVal(const std::string& userID, const std::string& key, std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->keyval[{userID, key}] = std::move(value);
}

bool BackendServer::Migrated(const std::string& userID) const {
  std::lock_guard lock(impl_->mu);
  return impl_->migrated.contains(userID);
}

void BackendServer::SetMigrated(const std::string& userID) {
  std::lock_guard lock(impl_->mu);
  impl_->migrated.insert(userID);
}

std::string BackendServer::LastRegistration() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastRegistration;
}

}  // namespace zx::collserver
