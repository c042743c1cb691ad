#pragma once

// A package registry on a loopback port: GET "/packages/{name}" answers what was set for the
// name and the channel the body names, refusing what a real registry refuses; archives are
// served from "/blobs/{id}". Tests publish signed packages, script faults on a path and read
// the requests it saw, in process or through the admin routes:
//   PUT  /admin/replies/{name}/{channel}?status=N   body: the reply
//   PUT  /admin/blobs/{id}                          body: the bytes
//   POST /admin/publish   {"name","version","channel","folder","entryscript"}: the published record
//   POST /admin/flip      {"link","at"}
//   PUT  /admin/faults    {"path","delay_ms","hang","close","status","cut_body_at","redirect_to"}
//   GET  /admin/requests  the request log, oldest first

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "standins/tls/tls_front.hpp"
#include "standins/update_registry/tar_gz.hpp"

namespace zx::net {
class HttpServer;
struct HttpRequest;
struct HttpResponse;
}  // namespace zx::net

namespace zx::standins::update_registry {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string content_type;
  std::string body;
};

// What a path answers instead of its usual answer.
struct Fault {
  std::chrono::milliseconds delay{0};
  bool hang = false;          // no answer until the stand-in stops
  bool close = false;         // the connection is dropped unanswered
  std::optional<int> status;  // this status with the usual body
  std::optional<std::size_t> cut_body_at;  // the body breaks off after this many bytes
  std::optional<std::string> redirect_to;  // a 302 to this location, as a content network answers
};

struct Published {
  std::string link;
  std::string signature;  // standard base64
  std::string archive;
  std::string info_json;  // the package's reply
};

class RegistryStandIn {
 public:
  // The registry's routes lie below `prefix` ("/api" serves "/api/packages/{name}"). With a
  // certificate it is served over https, and its package links are https too.
  static Result<std::unique_ptr<RegistryStandIn>> Start(std::string signing_seed_hex, std::string prefix = "",
                                                        std::optional<standins::tls::TestCertificate> tls = std::nullopt);
  ~RegistryStandIn();

  // "http://127.0.0.1:<port>" (or https) followed by the prefix.
  std::string base_url() const;

  void set_reply(const std::string& name, const std::string& channel, int status, std::string body);
  void set_blob(const std::string& id, std::string bytes);
  // Packs the entries, signs the archive, serves it as a blob and sets the package's reply.
  Result<Published> publish(const std::string& name, const std::string& version, const std::string& channel,
                            const std::vector<TarEntry>& entries, const std::string& entryscript);
  // The same for archive bytes made elsewhere (a folder packed by publish_folder, say).
  Result<Published> publish_archive(const std::string& name, const std::string& version, const std::string& channel,
                                    std::string archive, const std::string& entryscript);
  // Changes one byte of a blob after it was signed.
  void flip_blob_byte(const std::string& link, std::size_t at);
  // The fault applies to every request whose path (query left off) is this one.
  void set_fault(const std::string& path, Fault fault);

  std::vector<SeenRequest> requests() const;

 private:
  RegistryStandIn() = default;
  net::HttpResponse answer(const net::HttpRequest& request);
  void add_admin_routes();
  net::HttpResponse packages(const net::HttpRequest& request, const std::string& name);

  static constexpr std::size_t kRequestLogLimit = 1000;

  std::string seed_hex_;
  std::string prefix_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<standins::tls::TLSFront> tls_;
  // Where the registry is reached: the plain server, or the TLS front before it.
  std::string origin() const;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> replies_;
  std::map<std::string, std::string> blobs_;
  std::map<std::string, Fault> faults_;
  std::deque<SeenRequest> log_;
  std::condition_variable hang_cv_;
  bool stopping_ = false;
};

// The standard base64 of the archive's Ed25519 signature under the seed (64 hex digits).
Result<std::string> sign_archive(const std::string& seed_hex, std::string_view archive);

}  // namespace zx::standins::update_registry
