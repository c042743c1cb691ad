#include "platform/shell/copy_hook_host.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/com/class_factory.hpp"
#include "platform/com/inproc_server.hpp"
#include "platform/shell/copy_hook.hpp"
#include "platform/shell/file_operation.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/guid_text.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::shell {
namespace {

namespace inproc = com::inproc;
using win32::FAILED;

std::optional<UINT> OperationOf(const std::string& word) {
  static const std::map<std::string, UINT> kNames{
      {"move", FO_MOVE}, {"copy", FO_COPY}, {"delete", FO_DELETE}, {"rename", FO_RENAME}};
  if (auto it = kNames.find(word); it != kNames.end()) return it->second;
  UINT value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<com::GUID> IdOf(const std::string& text) {
  com::GUID id = win32::GUIDFromString(text);
  if (com::SameId(id, com::GUID{})) return std::nullopt;
  return id;
}

// What the steps hold, in the order they got it.
struct Held {
  bool hook = false;  // else a class object
  com::IUnknown* object = nullptr;
};

class Host {
 public:
  explicit Host(inproc::ServerLibrary& library) : library_(library) {}
  ~Host() {
    // Explorer lets go of everything once it is done with a folder operation.
    while (!held_.empty()) Release();
  }

  // Runs the step at words[at], moving `at` past its arguments.
  Result<bool> Step(std::span<const std::string> words, std::size_t& at, std::string& out) {
    const std::string& step = words[at++];
    auto argument = [&](const char* what) -> Result<std::string> {
      if (at >= words.size()) return fail(step + ": " + what + " missing");
      return words[at++];
    };
    com::HRESULT hr = win32::S_OK;
    if (step == "classobject") {
      auto clsid = argument("class id");
      if (!clsid) return fail(clsid.error());
      auto iid = argument("interface id");
      if (!iid) return fail(iid.error());
      auto c = IdOf(*clsid);
      auto i = IdOf(*iid);
      if (!c || !i) return fail(step + ": not an id");
      auto procedure = Procedure<inproc::DllGetClassObjectProcedure>("DllGetClassObject");
      if (!procedure) return fail(procedure.error());
      void* object = nullptr;
      hr = (*procedure)(&*c, &*i, &object);
      Keep(false, object);
      out += fmt::format("classobject {} {}\n", com::HResultText(hr), object != nullptr ? "object" : "null");
    } else if (step == "create") {
      auto* factory = static_cast<com::IClassFactory*>(Latest(false));
      if (factory == nullptr) return fail("create: no class object");
      void* object = nullptr;
      hr = factory->CreateInstance(nullptr, &IID_ICopyHookW, &object);
      Keep(true, object);
      out += fmt::format("create {} {}\n", com::HResultText(hr), object != nullptr ? "object" : "null");
    } else if (step == "callback") {
      auto operation = argument("operation");
      if (!operation) return fail(operation.error());
      auto source = argument("source");
      if (!source) return fail(source.error());
      auto destination = argument("destination");
      if (!destination) return fail(destination.error());
      auto code = OperationOf(*operation);
      if (!code) return fail("callback: not an operation: " + *operation);
      auto* hook = static_cast<ICopyHookW*>(Latest(true));
      if (hook == nullptr) return fail("callback: no hook");
      const std::u16string from = win32::ToWide(*source).value_or(u"");
      const std::u16string to = win32::ToWide(*destination).value_or(u"");
      const UINT answer = hook->CopyCallback(nullptr, *code, 0, source->empty() ? nullptr : from.c_str(),
                                             win32::FILE_ATTRIBUTE_DIRECTORY, destination->empty() ? nullptr : to.c_str(),
                                             destination->empty() ? 0 : win32::FILE_ATTRIBUTE_DIRECTORY);
      out += fmt::format("callback {}\n", answer);
    } else if (step == "lock" || step == "unlock") {
      auto* factory = static_cast<com::IClassFactory*>(Latest(false));
      if (factory == nullptr) return fail(step + ": no class object");
      hr = factory->LockServer(step == "lock" ? win32::TRUE : win32::FALSE);
      out += fmt::format("{} {}\n", step, com::HResultText(hr));
    } else if (step == "release") {
      if (held_.empty()) return fail("release: nothing held");
      out += fmt::format("release {}\n", Release());
    } else if (step == "canunload" || step == "register" || step == "unregister") {
      static const std::map<std::string, const char*> kExports{
          {"canunload", "DllCanUnloadNow"}, {"register", "DllRegisterServer"}, {"unregister", "DllUnregisterServer"}};
      auto procedure = Procedure<inproc::DllCanUnloadNowProcedure>(kExports.at(step));
      if (!procedure) return fail(procedure.error());
      hr = (*procedure)();
      out += fmt::format("{} {}\n", step, com::HResultText(hr));
    } else {
      return fail("not a step: " + step);
    }
    return !FAILED(hr);
  }

 private:
  template <class P>
  Result<P> Procedure(const char* name) {
    if (auto p = library_.Export<P>(name)) return p;
    return fail(std::string("the library does not export ") + name);
  }

  void Keep(bool hook, void* object) {
    if (object != nullptr) held_.push_back({hook, static_cast<com::IUnknown*>(object)});
  }

  com::IUnknown* Latest(bool hook) const {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->hook == hook) return it->object;
    }
    return nullptr;
  }

  ULONG Release() {
    com::IUnknown* object = held_.back().object;
    held_.pop_back();
    return object->Release();
  }

  inproc::ServerLibrary& library_;
  std::vector<Held> held_;
};

}  // namespace

Result<int> RunCopyHookSteps(const std::string& library, const std::vector<std::string>& steps, std::string& out) {
  auto loaded = inproc::ServerLibrary::Load(library);
  if (!loaded) return fail(loaded.error());
  bool failed = false;
  std::optional<Error> stopped;
  {
    Host host(**loaded);
    for (std::size_t at = 0; at < steps.size();) {
      auto ok = host.Step(steps, at, out);
      if (!ok) {
        stopped = ok.error();
        break;
      }
      failed = failed || !*ok;
    }
  }
  auto canUnload = (*loaded)->Export<inproc::DllCanUnloadNowProcedure>("DllCanUnloadNow");
  // A library that is still in use stays mapped until the process ends, whatever stopped the steps.
  if (canUnload != nullptr && canUnload() != win32::S_OK) (void)loaded->release();
  if (stopped) return fail(*stopped);
  return failed ? 1 : 0;
}

}  // namespace zx::platform::shell
