/*
 * Runs an HTTP server whose catch-all route answers package and blob requests from maps that tests
 * fill, by direct calls or through admin routes that end in the same setters. Publishing signs the
 * archive with the stored seed, stores its bytes as a blob and then stores a JSON reply that links
 * to it. A request that reaches the catch-all is logged, matched against the fault for its path,
 * answered, and last altered by the fault's status or cut. One mutex guards the maps, the log and
 * the stop flag; the seed and prefix are set before the server starts and are read without it.
 */
#include "standins/update_registry/registry_stand_in.hpp"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/ed25519.hpp"
#include "common/hex.hpp"
#include "common/net/http_server.hpp"

namespace zx::standins::update_registry {
namespace {

net::HttpResponse Refuse(int status, std::string text) { return net::HttpResponse::Text(status, std::move(text)); }

// The body cut off after `keep` bytes: the connection drops there.
net::BodyReader CutAfter(std::shared_ptr<const std::string> body, std::size_t keep) {
  // The count sits behind a shared pointer so that it lasts from one call to the next, and copies
  // of the reader go on from the same place.
  auto sent = std::make_shared<std::size_t>(0);
  return [body, keep, sent](char* buffer, std::size_t n) -> Result<std::size_t> {
    // A cut beyond the body is clamped to its size. With `keep` 4 and a body of 10 bytes, a read
    // of 16 gets 4 bytes and the next read fails.
    std::size_t end = std::min(keep, body->size());
    // Running out is reported as a failure, not as a count of zero, even when the whole body was
    // handed over. With `keep` 0 the first read already fails.
    if (*sent >= end) return fail("cut off by the test");
    std::size_t k = std::min(n, end - *sent);
    std::copy_n(body->data() + *sent, k, buffer);
    *sent += k;
    return k;
  };
}

}  // namespace

// The signature covers the archive bytes exactly as passed, so the same bytes must be served for
// it to verify. An error in decoding the seed, making the key or signing is passed on to the
// caller.
Result<std::string> sign_archive(const std::string& seed_hex, std::string_view archive) {
  auto seed = hex::decode(seed_hex);
  if (!seed) return fail(seed.error());
  auto key = ed25519::PrivateKey::from_seed(*seed);
  if (!key) return fail(key.error());
  auto signature = key->sign(archive);
  if (!signature) return fail(signature.error());
  return base64::encode(*signature);
}

Result<std::unique_ptr<RegistryStandIn>> RegistryStandIn::Start(std::string signing_seed_hex, std::string prefix,
                                                                std::optional<standins::tls::TestCertificate> tls) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<RegistryStandIn> registry(new RegistryStandIn());
  registry->seed_hex_ = std::move(signing_seed_hex);
  registry->prefix_ = std::move(prefix);
  registry->server_ = std::make_unique<net::HttpServer>();
  // The handler keeps a raw pointer. It stays good when the unique_ptr is returned, because only
  // ownership moves and the object keeps its heap address.
  auto* self = registry.get();
  registry->server_->Handle("*", "/*", [self](const net::HttpRequest& request) { return self->answer(request); });
  // Routes are added before the server starts, so no early request can find them absent.
  registry->add_admin_routes();
  if (auto started = registry->server_->Start(); !started) return fail(started.error());
  if (tls) {
    // The front forwards to the plain server's port, so it can only be set up once that server is
    // running.
    auto front = standins::tls::TLSFront::Start(tls->certFile, tls->keyFile, registry->server_->port());
    if (!front) return fail(front.error());
    registry->tls_ = std::move(*front);
  }
  return registry;
}

RegistryStandIn::~RegistryStandIn() {
  {
    // Setting the flag under the mutex keeps a hanging handler from testing it, missing the
    // notification and then going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Hanging handlers are woken before the servers stop; a Stop that waits for running handlers
  // would otherwise never return.
  hang_cv_.notify_all();
  if (tls_) tls_->Stop();
  server_->Stop();
}

// The prefix is left off because blobs are served from the root, outside the prefix.
std::string RegistryStandIn::origin() const {
  return tls_ ? fmt::format("https://127.0.0.1:{}", tls_->port()) : server_->base_url();
}

std::string RegistryStandIn::base_url() const { return origin() + prefix_; }

// A later call for the same name and channel replaces the reply. The body is stored unparsed, so a
// test can also serve text that is not JSON.
void RegistryStandIn::set_reply(const std::string& name, const std::string& channel, int status, std::string body) {
  std::lock_guard lock(mu_);
  replies_[{name, channel}] = {status, std::move(body)};
}

void RegistryStandIn::set_blob(const std::string& id, std::string bytes) {
  std::lock_guard lock(mu_);
  blobs_[id] = std::move(bytes);
}

Result<Published> RegistryStandIn::publish(const std::string& name, const std::string& version, const std::string& channel,
                                           const std::vector<TarEntry>& entries, const std::string& entryscript) {
  auto archive = tar_gz(entries);
  if (!archive) return fail(archive.error());
  return publish_archive(name, version, channel, std::move(*archive), entryscript);
}

Result<Published> RegistryStandIn::publish_archive(const std::string& name, const std::string& version,
                                                   const std::string& channel, std::string archive,
                                                   const std::string& entryscript) {
  // Signing comes before anything is stored, so a failure leaves the earlier blob and reply in
  // place.
  auto signature = sign_archive(seed_hex_, archive);
  if (!signature) return fail(signature.error());
  // "app" at "1.5.0" becomes "app-1.5.0.tar.gz". The channel is not part of the id, so publishing
  // the same name and version on a second channel replaces the first one's blob.
  const std::string id = fmt::format("{}-{}.tar.gz", name, version);
  Published published{origin() + "/blobs/" + id, *signature, std::move(archive), {}};
  nlohmann::json info = {{"name", name},
                         {"version", version},
                         {"link", published.link},
                         {"metadata", {{"filetype", "tar"}, {"signature", *signature}, {"entryscript", entryscript}, {"build_id", 1}}}};
  // The blob goes in before the reply, so a client that sees the new reply can already fetch its
  // link. Both setters lock the mutex themselves, so it must not be held here.
  set_blob(id, published.archive);
  published.info_json = info.dump();
  set_reply(name, channel, 200, published.info_json);
  return published;
}

void RegistryStandIn::flip_blob_byte(const std::string& link, std::size_t at) {
  std::lock_guard lock(mu_);
  // The id is what follows the last slash. For a link without one, rfind gives npos, adding 1
  // wraps to 0, and the whole string is the id.
  auto it = blobs_.find(link.substr(link.rfind('/') + 1));
  // Flipping the lowest bit gives a different byte whatever its value, and a second flip restores
  // it. An unknown blob or an offset past its end changes nothing.
  if (it != blobs_.end() && at < it->second.size()) it->second[at] = static_cast<char>(it->second[at] ^ 0x01);
}

// The path is matched whole, prefix included, and a new fault replaces the earlier one. A default
// Fault brings back the usual answer.
void RegistryStandIn::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[path] = fault;
}

std::vector<SeenRequest> RegistryStandIn::requests() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

net::HttpResponse RegistryStandIn::answer(const net::HttpRequest& request) {
  // Without a query, find gives npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // Logging comes before the fault, so requests that hang, are redirected or are cut off are
    // seen too.
    log_.push_back({request.method, request.target, std::string(request.headers.get("Content-Type").value_or("")), request.body});
    if (log_.size() > kRequestLogLimit) log_.pop_front();
    // The fault is copied, so the lock need not be held while sleeping, and a later set_fault does
    // not change this request.
    if (auto it = faults_.find(path); it != faults_.end()) fault = it->second;
  }
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  if (fault && fault->hang) {
    std::unique_lock lock(mu_);
    // The wait gives up the mutex while it sleeps, and returns at once if stopping has already
    // begun.
    hang_cv_.wait(lock, [&] { return stopping_; });
    return Refuse(503, "stopping");
  }
  // A redirect ends the answer here, so a status or cut in the same fault has no effect.
  if (fault && fault->redirect_to) {
    net::HttpResponse moved{302, {}, {}};
    moved.headers.set("Location", *fault->redirect_to);
    return moved;
  }
  net::HttpResponse response;
  const std::string packages_prefix = prefix_ + "/packages/";
  const std::string blobs_prefix = "/blobs/";
  if (path.starts_with(packages_prefix)) {
    response = packages(request, path.substr(packages_prefix.size()));
  } else if (path.starts_with(blobs_prefix) && request.method == "GET") {
    // Only this branch locks, since packages takes the same mutex itself. A blob request with
    // another method than GET gets the 404 below.
    std::lock_guard lock(mu_);
    auto it = blobs_.find(path.substr(blobs_prefix.size()));
    response = it == blobs_.end() ? Refuse(404, "no such blob") : net::HttpResponse{200, {}, it->second};
  } else {
    response = Refuse(404, "not found");
  }
  if (!fault) return response;
  if (fault->status) response.status = *fault->status;
  // Closing is treated as a cut after zero bytes and overrides any cut given.
  if (fault->close) fault->cut_body_at = 0;
  if (fault->cut_body_at) {
    // The body moves into a shared string that the reader holds, so its bytes outlive this call.
    response.stream = CutAfter(std::make_shared<const std::string>(std::move(response.body)), *fault->cut_body_at);
    response.body.clear();
  }
  return response;
}

net::HttpResponse RegistryStandIn::packages(const net::HttpRequest& request, const std::string& name) {
  if (request.method != "GET") return Refuse(400, "only GET");
  // The comparison is exact, so "application/json; charset=utf-8" is refused as well.
  if (request.headers.get("Content-Type").value_or("") != "application/json") return Refuse(400, "Content-Type must be application/json");
  // With exceptions turned off, bad JSON gives a discarded value, which is no object and so leads
  // to the 400 below.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("channel") || !body["channel"].is_string()) return Refuse(400, "no channel");
  std::lock_guard lock(mu_);
  auto it = replies_.find({name, body["channel"].get<std::string>()});
  if (it == replies_.end()) return Refuse(404, "no such package on this channel");
  return net::HttpResponse::Json(it->second.first, it->second.second);
}

void RegistryStandIn::add_admin_routes() {
  server_->Handle("PUT", "/admin/replies/{name}/{channel}", [this](const net::HttpRequest& r) {
    int status = std::atoi(std::string(r.query_value("status").value_or("200")).c_str());
    set_reply(std::string(r.param("name")), std::string(r.param("channel")), status, r.body);
    return net::HttpResponse::Text(204, "");
  });
  server_->Handle("PUT", "/admin/blobs/{id}", [this](const net::HttpRequest& r) {
    set_blob(std::string(r.param("id")), r.body);
    return net::HttpResponse::Text(204, "");
  });
  server_->Handle("POST", "/admin/publish", [this](const net::HttpRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refuse(400, "not JSON");
    auto archive = tar_gz_folder(body.value("folder", ""));
    if (!archive) return Refuse(400, archive.error().message());
    auto published = publish_archive(body.value("name", ""), body.value("version", ""), body.value("channel", "stable"),
                                     std::move(*archive), body.value("entryscript", ""));
    if (!published) return Refuse(500, published.error().message());
    return net::HttpResponse::Json(200, nlohmann::json{{"link", published->link}, {"signature", published->signature}}.dump());
  });
  server_->Handle("POST", "/admin/flip", [this](const net::HttpRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refuse(400, "not JSON");
    flip_blob_byte(body.value("link", ""), body.value("at", std::size_t{0}));
    return net::HttpResponse::Text(204, "");
  });
  server_->Handle("PUT", "/admin/faults", [this](const net::HttpRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Refuse(400, "not JSON");
    Fault fault;
    fault.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    fault.hang = body.value("hang", false);
    fault.close = body.value("close", false);
    // The optional fields are set only when present, since an absent status or cut must leave the
    // answer as it is.
    if (body.contains("status")) fault.status = body["status"].get<int>();
    if (body.contains("cut_body_at")) fault.cut_body_at = body["cut_body_at"].get<std::size_t>();
    if (body.contains("redirect_to")) fault.redirect_to = body["redirect_to"].get<std::string>();
    set_fault(body.value("path", ""), fault);
    return net::HttpResponse::Text(204, "");
  });
  server_->Handle("GET", "/admin/requests", [this](const net::HttpRequest&) {
    // Starting from an explicit array makes an empty log print as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& seen : requests()) {
      out.push_back({{"method", seen.method}, {"target", seen.target}, {"content_type", seen.content_type}, {"body", seen.body}});
    }
    return net::HttpResponse::Json(200, out.dump());
  });
}

}  // namespace zx::standins::update_registry
