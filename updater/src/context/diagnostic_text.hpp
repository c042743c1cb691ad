#pragma once

// The diagnostic text form in which the update service's commands print its records and the
// outcomes of reads: `Config { channel: "stable", registry: "…", update: None }`.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "updater/src/context/records.hpp"

namespace zx::updater::context {

// A text between double quotes with \" \\ \t \n \r \0 escaped, and other controls, characters
// that are not printable and combining marks as \u{hex}.
std::string quote_text(std::string_view text);
// Decimal with at least one digit after the point.
std::string diagnostic_double(double value);

std::string to_diagnostic(const Version& v);
std::string to_diagnostic(const UpdatePreferences& p);
std::string to_diagnostic(const Config& c);
std::string to_diagnostic(const Package& p);
std::string to_diagnostic(const PackageMetadata& m);
std::string to_diagnostic(const PackageInfo& p);
std::string to_diagnostic(const ExtendedPackageMetadata& m);
std::string to_diagnostic(const ExtendedPackageInfo& p);
std::string to_diagnostic(const Action& a);
inline std::string to_diagnostic(const std::string& s) { return quote_text(s); }

template <class T>
std::string to_diagnostic(const std::optional<T>& value) {
  return value ? "Some(" + to_diagnostic(*value) + ")" : "None";
}

template <class T>
std::string to_diagnostic(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + to_diagnostic(items[i]);
  return out + "]";
}

// Err(the error's full text).
std::string err_diagnostic(const Error& error);

// The outcome of a read or a registry query: Ok(value) or Err(...).
template <class T>
std::string to_diagnostic(const Result<T>& outcome) {
  return outcome ? "Ok(" + to_diagnostic(*outcome) + ")" : err_diagnostic(outcome.error());
}

}  // namespace zx::updater::context
