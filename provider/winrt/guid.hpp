#pragma once

// Interface ids as text, and the ids of parameterized interfaces computed from type signatures
// by the published Windows Runtime rule (a version-5 name-based UUID over SHA-1).

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/guid_text.hpp"
#include "provider/winrt/base.hpp"

namespace zx::skyfold::winrt {

// 32 hex digits, the 36-character form with dashes, or that form in braces; anything else is
// the null id.
using platform::win32::GUIDFromString;
bool IsNullGUID(const GUID& id);
// The braced 38-character form with upper-case digits.
using platform::win32::GUIDToString;

// The id of an instance of a parameterized interface or delegate: `baseGUID` as 36 lower-case
// characters, `signatures` the type signatures of its arguments.
GUID ParameterizedInstanceID(std::string_view baseGUID, const std::vector<std::string>& signatures);
// The id of one type signature; the null id if hashing fails.
GUID SignatureID(std::string_view signature);

// The same ids as text, "_ERROR_" (which reads as the null id) where the id is null.
std::string ParameterizedInstanceGUID(std::string_view baseGUID, const std::vector<std::string>& signatures);
std::string guidFromSignature(std::string_view signature);

// A runtime class's type signature: "rc(<name>;<its default interface's braced lower-case id>)".
std::string RuntimeClassSignature(std::string_view className, std::string_view defaultInterface);

}  // namespace zx::skyfold::winrt
