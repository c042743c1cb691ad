/*
 * Declares thin wrappers around an interface address, with two ways of calling. IStringable uses
 * its address directly and must therefore hold exactly that interface. Uri and WwwFormUrlDecoder
 * can hold any interface of their object, since their methods ask for the declaring one on each
 * call.
 */
#pragma once

// Windows.Foundation classes the provider only passes along: Uri (the recycle-bin address of a
// sync root), WwwFormUrlDecoder and IStringable.

#include <cstdint>
#include <string>

#include "platform/winrt/ids.hpp"
#include "provider/winrt/call.hpp"

namespace zx::skyfold::winrt::foundation {

using platform::winrt::IID_IStringable;
using platform::winrt::IID_IUriRuntimeClass;
using platform::winrt::IID_IUriRuntimeClassWithAbsoluteCanonicalUri;
using platform::winrt::IID_IWwwFormUrlDecoderRuntimeClass;

class IStringable : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<std::string> ToString() const { return GetText(iface_, 6); }
};

class WwwFormUrlDecoder : public IUnknown {
 public:
  using IUnknown::IUnknown;
  zx::Result<std::string> GetFirstValueByName(std::string_view name) const;
};

class Uri : public IUnknown {
 public:
  using IUnknown::IUnknown;
  // The numbers up to 18 follow the declaration order of IUriRuntimeClass and must not be
  // rearranged. 15 is left out because it returns the parsed query as an object.
  zx::Result<std::string> GetAbsoluteUri() const { return Text(6); }
  zx::Result<std::string> GetDisplayUri() const { return Text(7); }
  zx::Result<std::string> GetDomain() const { return Text(8); }
  zx::Result<std::string> GetExtension() const { return Text(9); }
  zx::Result<std::string> GetFragment() const { return Text(10); }
  zx::Result<std::string> GetHost() const { return Text(11); }
  zx::Result<std::string> GetPassword() const { return Text(12); }
  zx::Result<std::string> GetPath() const { return Text(13); }
  zx::Result<std::string> GetQuery() const { return Text(14); }
  zx::Result<WwwFormUrlDecoder> GetQueryParsed() const;
  zx::Result<std::string> GetRawUri() const { return Text(16); }
  zx::Result<std::string> GetSchemeName() const { return Text(17); }
  zx::Result<std::string> GetUserName() const { return Text(18); }
  zx::Result<std::int32_t> GetPort() const;
  zx::Result<bool> GetSuspicious() const;
  zx::Result<bool> Equals(const Uri& other) const;
  zx::Result<Uri> CombineUri(std::string_view relative) const;
  zx::Result<std::string> GetAbsoluteCanonicalUri() const;
  zx::Result<std::string> GetDisplayIri() const;
  zx::Result<std::string> ToString() const;

 private:
  // The entry must be a text getter of IUriRuntimeClass; another number would call a function with
  // a different signature.
  zx::Result<std::string> Text(int slot) const;
};

}  // namespace zx::skyfold::winrt::foundation
