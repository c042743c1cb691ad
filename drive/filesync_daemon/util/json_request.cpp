/*
 * Sends one JSON request with libcurl on a handle made for that call, blocks until it ends, and
 * returns the HTTP status while dropping the response body.
 */
#include "drive/filesync_daemon/util/json_request.hpp"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace zx::util {
namespace {

// Returning the full size tells libcurl the chunk was consumed; a smaller count would abort the
// transfer.
size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

zx::Result<long> SendJSONRequest(std::string_view method, const std::string& url, const std::string& body,
                                 std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return zx::fail("cannot make an HTTP request");
  const std::string verb(method);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  // libcurl keeps this pointer without copying, so body must live until the transfer ends; the
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return zx::fail(fmt::format("{} \"{}\": {}", verb, url, curl_easy_strerror(rc)));
  return status;
}

}  // namespace zx::util
