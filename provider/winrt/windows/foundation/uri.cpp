/*
 * Reads Uri objects and their parsed queries through the interfaces that declare each member. A
 * wrapper may hold another interface of the object, so each call first goes through CallDeclared
 * with the id it needs and uses the address passed to the lambda, not iface_. Text getters share
 * one helper that differs only by vtable entry, while returned objects are wrapped once the call
 * has succeeded.
 */
#include "provider/winrt/windows/foundation/uri.hpp"

namespace zx::skyfold::winrt::foundation {

zx::Result<std::string> WwwFormUrlDecoder::GetFirstValueByName(std::string_view name) const {
  return CallDeclared(iface_, IID_IWwwFormUrlDecoderRuntimeClass, [&](void* decoder) -> zx::Result<std::string> {
    // The text must first become an HSTRING, which can fail; the argument object stays in scope
    // until the call is over.
    auto arg = HStringArg::Make(name);
    if (!arg) return zx::fail(arg.error());
    HSTRING value = nullptr;
    if (auto s = Check(CallSlot(decoder, 6, arg->get(), &value)); !s) return zx::fail(s.error());
    return TakeHString(value);
  });
}

zx::Result<std::string> Uri::Text(int slot) const {
  return CallDeclared(iface_, IID_IUriRuntimeClass, [&](void* uri) { return GetText(uri, slot); });
}

zx::Result<WwwFormUrlDecoder> Uri::GetQueryParsed() const {
  // Entry 15 gives an object rather than text, so it can't go through Text.
  auto decoder = CallDeclared(iface_, IID_IUriRuntimeClass, [](void* uri) { return GetObject(uri, 15); });
  if (!decoder) return zx::fail(decoder.error());
  return WwwFormUrlDecoder(*decoder);
}

zx::Result<std::int32_t> Uri::GetPort() const {
  return CallDeclared(iface_, IID_IUriRuntimeClass, [](void* uri) { return GetValue<std::int32_t>(uri, 19); });
}

zx::Result<bool> Uri::GetSuspicious() const {
  return CallDeclared(iface_, IID_IUriRuntimeClass, [](void* uri) { return GetBool(uri, 20); });
}

zx::Result<bool> Uri::Equals(const Uri& other) const {
  return CallDeclared(iface_, IID_IUriRuntimeClass, [&](void* uri) -> zx::Result<bool> {
    std::uint8_t equal = 0;
    // Receives the one-byte boolean; any value other than zero counts as equal.
    if (auto s = Check(CallSlot(uri, 21, other.Raw(), &equal)); !s) return zx::fail(s.error());
    return equal != 0;
  });
}

zx::Result<Uri> Uri::CombineUri(std::string_view relative) const {
  // The relative part goes in as text and a new object comes out; this Uri is not changed.
  auto combined = CallDeclared(iface_, IID_IUriRuntimeClass, [&](void* uri) { return TextToObject(uri, 22, relative); });
  if (!combined) return zx::fail(combined.error());
  return Uri(*combined);
}

zx::Result<std::string> Uri::GetAbsoluteCanonicalUri() const {
  // Entries are numbered per interface: 6 here is the canonical address, while 6 on
  // IUriRuntimeClass is the plain absolute one.
  return CallDeclared(iface_, IID_IUriRuntimeClassWithAbsoluteCanonicalUri, [](void* uri) { return GetText(uri, 6); });
}

zx::Result<std::string> Uri::GetDisplayIri() const {
  return CallDeclared(iface_, IID_IUriRuntimeClassWithAbsoluteCanonicalUri, [](void* uri) { return GetText(uri, 7); });
}

zx::Result<std::string> Uri::ToString() const {
  // Conversion to text belongs to a third interface, so it needs a query of its own.
  return CallDeclared(iface_, IID_IStringable, [](void* s) { return IStringable(s).ToString(); });
}

}  // namespace zx::skyfold::winrt::foundation
