#pragma once

// The texts records give their caller and their time in.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace zx::log {

// "package.function" for the caller: the qualified name without "zx", anonymous namespaces,
// parameters and template arguments ("csclient.Dial", "util.Config.Proxies").
std::string FunctionName(const std::source_location& loc);
// The same from a compiler-given signature such as "void zx::csclient::Dial(int)".
std::string FunctionNameFromSignature(std::string_view signature);
// The base name of the caller's source file, ":" and the line.
std::string FileAndLine(const std::source_location& loc);
// Whether a record has a caller at all (records made by hand may have none).
bool HasCaller(const std::source_location& loc);

// The time in the local zone, in a strftime layout.
std::string LocalTime(std::chrono::system_clock::time_point t, const char* layout = "%Y-%m-%d %H:%M:%S");

}  // namespace zx::log
