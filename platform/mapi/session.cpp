#include "platform/mapi/object.hpp"
#include "platform/mapi/profile_store.hpp"

namespace zx::platform::mapi {
namespace detail {
namespace {

class Session final : public Object<IMAPISession> {
 public:
  explicit Session(bool shared) : shared_(shared) {}

  HRESULT Logoff(ULONG_PTR, ULONG flags, ULONG) override {
    if (auto answer = Interrupted(testing::Call::Logoff)) return *answer;
    if (shared_ && (flags & MAPI_LOGOFF_SHARED) != 0) EndMailClient();
    return S_OK;
  }

 private:
  bool shared_;
};

}  // namespace
}  // namespace detail

HRESULT MAPIInitialize(void*) {
  if (auto answer = detail::Injected(testing::Call::MAPIInitialize)) return *answer;
  detail::Initialize();
  return S_OK;
}

void MAPIUninitialize() {
  if (detail::Injected(testing::Call::MAPIUninitialize)) return;
  detail::Uninitialize();
}

HRESULT MAPILogonEx(ULONG_PTR, LPCSTR profile, LPCSTR, ULONG flags, IMAPISession** out) {
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (auto answer = detail::Interrupted(testing::Call::MAPILogonEx)) return *answer;
  std::string name = profile == nullptr ? std::string() : std::string(profile);
  if (name.empty()) {
    if ((flags & MAPI_ALLOW_OTHERS) == 0 || !testing::MailClientRunning()) return MAPI_E_LOGON_FAILED;
    *out = new detail::Session(true);
    return S_OK;
  }
  if (!detail::ProfileExists(name)) return MAPI_E_LOGON_FAILED;
  *out = new detail::Session(false);
  return S_OK;
}

void FreeProws(SRowSet* rows) {
  if (rows == nullptr) return;
  detail::DeleteRowSet(rows);
  detail::RowSetFreed();
}

}  // namespace zx::platform::mapi
