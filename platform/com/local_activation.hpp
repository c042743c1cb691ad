#pragma once

// Activation of a class that another process serves as a local server, and the calls that
// Explorer makes on the object it gets, as COM's marshalling carries them: the serving process
// listens on "<CLSID>.sock" in the state folder for as long as the class object is registered.
// `com_explorer` and the tests call through here.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/com/com.hpp"

namespace zx::platform::com::local {

// The method called on the activated object, slot 6 of its interface, with a runtime string.
enum class Method { GetItemProperties, GetStatusUISource };

struct Request {
  CLSID clsid{};
  IID iid{};  // asked of CreateInstance, then of QueryInterface
  Method method = Method::GetItemProperties;
  std::string argument;  // the item path, or the sync-root id
};

struct ItemProperty {
  std::int32_t id = 0;
  std::string value;
  std::string iconResource;
  friend bool operator==(const ItemProperty&, const ItemProperty&) = default;
};

struct Answer {
  HRESULT hr = 0;
  // The call that answered `hr` when one before the method, or one reading its answer, failed;
  // empty when `hr` is the method's own.
  std::string failedCall;
  // The method wrote null to its out-address.
  bool outNull = false;
  std::vector<ItemProperty> properties;  // GetItemProperties' answer, read to its end
};

// The state folder's socket of the class.
Result<std::string> SocketPath(const CLSID& clsid);

// Activates the class in the process that serves it and makes the call: REGDB_E_CLASSNOTREG
// when no process serves the class. Fails only when the answer cannot be had.
Result<Answer> Call(const Request& request);

// The answer as JSON text: "hr" as 0x and eight hexadecimal digits, "failedCall" when set,
// "outNull" once the method ran, and "properties" when it succeeded.
std::string AnswerJson(const Answer& answer);

}  // namespace zx::platform::com::local
