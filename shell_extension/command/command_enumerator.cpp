#include "shell_extension/command/command_enumerator.hpp"

#include <new>
#include <vector>

#include "platform/win32/error.hpp"
#include "shell_extension/command/live_objects.hpp"
#include "shell_extension/command/sub_command.hpp"
#include "shell_extension/command/sub_command_table.hpp"

namespace zx::shell_extension {
namespace {

namespace com = platform::com;
namespace sh = platform::shell;
namespace w32 = platform::win32;
using com::HRESULT;

class CExplorerCommandEnumerator final : public com::UnknownOf<sh::IEnumExplorerCommand, &sh::IID_IEnumExplorerCommand> {
 public:
  CExplorerCommandEnumerator(const EnumeratorInputs& inputs, unsigned position) : position_(position), inputs_(inputs) {
    LiveObjects().fetch_add(1);
  }
  ~CExplorerCommandEnumerator() override {
    for (auto* command : commands_) command->Release();
    LiveObjects().fetch_sub(1);
  }

  bool Build() {
    for (int id : BuildSubCommandList(inputs_.hasFolder, inputs_.shareBlocked, inputs_.pathCount, inputs_.info)) {
      sh::IExplorerCommand* command = NewSubCommand(id, inputs_.info);
      if (command == nullptr) return false;
      commands_.push_back(command);
    }
    return true;
  }

  HRESULT Next(w32::ULONG count, sh::IExplorerCommand** out, w32::ULONG* fetched) override {
    w32::ULONG given = 0;
    while (given < count && out != nullptr && position_ < commands_.size()) {
      sh::IExplorerCommand* command = commands_[position_++];
      command->AddRef();
      out[given++] = command;
    }
    if (fetched != nullptr) *fetched = given;
    return given == count ? w32::S_OK : w32::S_FALSE;
  }
  HRESULT Skip(w32::ULONG count) override {
    if (static_cast<std::size_t>(position_) + count > commands_.size()) return w32::S_FALSE;
    position_ += count;
    return w32::S_OK;
  }
  HRESULT Reset() override {
    position_ = 0;
    return w32::S_OK;
  }
  HRESULT Clone(sh::IEnumExplorerCommand** copy) override {
    if (copy == nullptr) return w32::E_INVALIDARG;
    *copy = nullptr;
    sh::IEnumExplorerCommand* made = NewCommandEnumerator(inputs_, position_);
    if (made == nullptr) return w32::E_OUTOFMEMORY;
    HRESULT hr = made->QueryInterface(&sh::IID_IEnumExplorerCommand, reinterpret_cast<void**>(copy));
    made->Release();
    return hr;
  }

 private:
  unsigned position_;
  std::vector<sh::IExplorerCommand*> commands_;
  EnumeratorInputs inputs_;
};

}  // namespace

sh::IEnumExplorerCommand* NewCommandEnumerator(const EnumeratorInputs& inputs, unsigned position) {
  auto* made = new (std::nothrow) CExplorerCommandEnumerator(inputs, position);
  if (made != nullptr && !made->Build()) {
    made->Release();
    return nullptr;
  }
  return made;
}

}  // namespace zx::shell_extension
