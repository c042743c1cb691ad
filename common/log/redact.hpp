#pragma once

// The secret rule of every record form: a field whose name says it holds a secret is written
// "[redacted]", and URLs lose their user:password part wherever they appear.

#include <string>
#include <string_view>

namespace zx::log {

inline constexpr std::string_view kRedacted = "[redacted]";

// True for names holding password, passwd, secret, privatekey, token, authorization,
// keybytes, plaintext or requestbody, in any letter case.
bool IsSecretName(std::string_view name);

// The text with every URL's user:password part removed.
std::string RedactURLUserInfo(std::string_view text);

}  // namespace zx::log
