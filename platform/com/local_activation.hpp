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

// What is asked of the activated object: slot 6 of its interface with a runtime string (the
// storage-provider methods), only its creation, or the context-menu command's state and
// sub-commands for a selection and one of them run on it (handled by the shell's part).
enum class Method { GetItemProperties, GetStatusUISource, Create, Menu, InvokeSubCommand };

struct Request {
  CLSID clsid{};
  IID iid{};  // asked of CreateInstance, then of QueryInterface
  Method method = Method::GetItemProperties;
  std::string argument;  // the item path, or the sync-root id
  std::vector<std::string> paths;  // the selection of Menu and InvokeSubCommand
  std::string title;               // the sub-command InvokeSubCommand runs
};

struct SubCommand {
  std::string title;
  std::string canonicalName;  // braced
  friend bool operator==(const SubCommand&, const SubCommand&) = default;
};

struct ItemProperty {
  std::int32_t id = 0;
  std::string value;
  std::string iconResource;
  friend bool operator==(const ItemProperty&, const ItemProperty&) = default;
};

struct Answer {
  HRESULT hr = 0;
  Method method = Method::GetItemProperties;  // what was asked; only Menu changes the answer's form
  // The call that answered `hr` when one before the method, or one reading its answer, failed;
  // empty when `hr` is the method's own.
  std::string failedCall;
  // The method wrote null to its out-address.
  bool outNull = false;
  std::vector<ItemProperty> properties;  // GetItemProperties' answer, read to its end
  std::uint32_t state = 0;               // Menu: the entry's state
  std::vector<SubCommand> subCommands;   // Menu: the sub-commands offered, in order
};

// The state folder's socket of the class.
Result<std::string> SocketPath(const CLSID& clsid);

// Activates the class in the process that serves it and makes the call. When no process serves
// it, the server program registered for the class (LocalServer32 of the class in the current
// user's or the machine's classes) is started with "-Embedding" and waited for; without one the
// answer is REGDB_E_CLASSNOTREG, CO_E_SERVER_EXEC_FAILURE when the program ends or does not
// come up. Fails only when the answer cannot be had.
Result<Answer> Call(const Request& request);

// The answer as JSON text: "hr" as 0x and eight hexadecimal digits, "failedCall" when set,
// "outNull" once the method ran, and "properties" when it succeeded; a Menu answer has "state"
// and "subCommands" in place of the last two.
std::string AnswerJson(const Answer& answer);

}  // namespace zx::platform::com::local
