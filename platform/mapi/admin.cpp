#include "platform/mapi/object.hpp"
#include "platform/mapi/profile_store.hpp"

namespace zx::platform::mapi {
namespace detail {
namespace {

using testing::Call;

std::string Text(LPCSTR text) { return text == nullptr ? std::string() : std::string(text); }

class ServiceAdmin final : public Object<IMsgServiceAdmin> {
 public:
  explicit ServiceAdmin(std::string profile) : profile_(std::move(profile)) {}

  HRESULT GetMsgServiceTable(ULONG, IMAPITable** out) override {
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (auto answer = Interrupted(Call::GetMsgServiceTable)) return *answer;
    *out = NewTable(ServiceRows(profile_), {PR_SERVICE_NAME_A, PR_DISPLAY_NAME_A, PR_SERVICE_UID});
    return S_OK;
  }

  HRESULT CreateMsgService(LPCSTR service, LPCSTR display_name, ULONG_PTR, ULONG) override {
    if (auto answer = Interrupted(Call::CreateMsgService)) return *answer;
    return AddService(profile_, Text(service), Text(display_name));
  }

  HRESULT ConfigureMsgService(const MAPIUID* uid, ULONG_PTR, ULONG, ULONG count, const SPropValue* props) override {
    if (auto answer = Interrupted(Call::ConfigureMsgService)) return *answer;
    if (uid == nullptr || (count != 0 && props == nullptr)) return MAPI_E_INVALID_PARAMETER;
    std::vector<Property> values;
    for (ULONG i = 0; i < count; ++i) {
      auto value = FromPropValue(props[i]);
      if (!value) return MAPI_E_INVALID_PARAMETER;
      values.push_back(*value);
    }
    return ConfigureService(profile_, *uid, values);
  }

 private:
  std::string profile_;
};

class ProfAdmin final : public Object<IProfAdmin> {
 public:
  HRESULT GetProfileTable(ULONG, IMAPITable** out) override {
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (auto answer = Interrupted(Call::GetProfileTable)) return *answer;
    auto rows = ProfileRows();
    if (UnreadableProfileRow()) {
      rows.push_back({ErrorProperty(PR_DISPLAY_NAME_A, MAPI_E_NOT_FOUND), BooleanProperty(PR_DEFAULT_PROFILE, true)});
    }
    *out = NewTable(std::move(rows), {PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE});
    return S_OK;
  }

  HRESULT CreateProfile(LPCSTR name, LPCSTR, ULONG_PTR, ULONG) override {
    if (auto answer = Interrupted(Call::CreateProfile)) return *answer;
    return CreateProfileKey(Text(name));
  }

  HRESULT DeleteProfile(LPCSTR name, ULONG) override {
    if (auto answer = Interrupted(Call::DeleteProfile)) return *answer;
    return DeleteProfileKey(Text(name));
  }

  HRESULT AdminServices(LPCSTR name, LPCSTR, ULONG_PTR, ULONG, IMsgServiceAdmin** out) override {
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (auto answer = Interrupted(Call::AdminServices)) return *answer;
    if (!ProfileExists(Text(name))) return MAPI_E_NOT_FOUND;
    *out = new ServiceAdmin(Text(name));
    return S_OK;
  }
};

}  // namespace
}  // namespace detail

HRESULT MAPIAdminProfiles(ULONG, IProfAdmin** out) {
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (auto answer = detail::Interrupted(testing::Call::MAPIAdminProfiles)) return *answer;
  *out = new detail::ProfAdmin();
  return S_OK;
}

}  // namespace zx::platform::mapi
