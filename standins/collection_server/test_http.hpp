#pragma once

// A plain HTTP GET for tests of the stand-in's block addresses.

#include <string>
#include <utility>

#include <curl/curl.h>

namespace zx::collserver::testing {

// (status, body); status 0 when no answer came.
inline std::pair<long, std::string> httpGet(const std::string& url) {
  std::string body;
  long code = 0;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  return {code, body};
}

}  // namespace zx::collserver::testing
