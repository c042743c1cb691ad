#pragma once

// Reading members of the crypto service's JSON answers: a missing or null member reads as its
// zero value, a member of another type fails the decoding.

#include <nlohmann/json.hpp>
#include <string>

#include "common/base64.hpp"
#include "common/error.hpp"

namespace zx::httpclient {

template <class T>
T Member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return T{};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  return it->get<T>();
}

// Runs a decoding step and turns a JSON type error into an error value.
template <class F>
auto Decoded(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode answer: ") + e.what());
  }
}

// A byte-string member: standard base64; a missing member gives empty bytes.
inline Result<std::string> BytesMember(const nlohmann::json& j, const char* key) {
  auto text = Decoded([&] { return Member<std::string>(j, key); });
  if (!text) return fail(text.error());
  auto bytes = base64::decode(*text);
  if (!bytes) return fail(bytes.error().wrap(std::string("decode answer: ") + key));
  return bytes;
}

}  // namespace zx::httpclient
