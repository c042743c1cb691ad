#include "platform/mapi/profile_store.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <random>

#include "common/hex.hpp"
#include "platform/registry/key_contents.hpp"
#include "platform/registry/scoped_key.hpp"

namespace zx::platform::mapi::detail {
namespace {

namespace reg = platform::registry;

// A key of the store with the reads and writes the store makes.
class Key {
 public:
  bool Open(reg::HKEY root, const std::string& path, reg::REGSAM access = reg::KEY_READ) {
    return reg::RegOpenKeyExA(root, path.c_str(), 0, access, key_.out()) == 0;
  }
  bool Create(reg::HKEY root, const std::string& path) {
    return reg::RegCreateKeyExA(root, path.c_str(), 0, nullptr, reg::REG_OPTION_NON_VOLATILE,
                                reg::KEY_READ | reg::KEY_WRITE, nullptr, key_.out(), nullptr) == 0;
  }
  reg::HKEY get() const { return key_.get(); }

  std::optional<std::string> Text(const std::string& value) const {
    reg::DWORD size = 0;
    if (reg::RegQueryValueExA(key_.get(), value.c_str(), nullptr, nullptr, nullptr, &size) != 0) return std::nullopt;
    std::string data(size, '\0');
    if (reg::RegQueryValueExA(key_.get(), value.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                              &size) != 0) {
      return std::nullopt;
    }
    return data.substr(0, std::min<std::size_t>(size, data.find('\0')));
  }
  bool Set(const Property& p) const {
    std::string data = StoredBytes(p);
    return reg::RegSetValueExA(key_.get(), ValueNameOf(p.tag).c_str(), 0, reg::REG_BINARY,
                               reinterpret_cast<const BYTE*>(data.data()), static_cast<reg::DWORD>(data.size())) == 0;
  }

 private:
  reg::ScopedKey key_;
};

// The major version the mail client registered, 0 when it did not.
int InstalledVersion() {
  Key key;
  if (!key.Open(reg::HKEY_CLASSES_ROOT, "Outlook.Application\\CurVer")) return 0;
  std::string cur_ver = key.Text("").value_or("");
  constexpr std::string_view kPrefix = "Outlook.Application.";
  if (!cur_ver.starts_with(kPrefix)) return 0;
  std::string digits = cur_ver.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

constexpr const char* kMessagingSubsystemProfiles =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

std::string ProfilesKey() {
  int version = InstalledVersion();
  if (version <= 14) return kMessagingSubsystemProfiles;
  return fmt::format("Software\\Microsoft\\Office\\{}.0\\Outlook\\Profiles", version);
}

// Where the default profile's name is kept: the profiles key up to version 14, the version's
// Outlook key after it.
std::string DefaultProfileKey() {
  int version = InstalledVersion();
  if (version <= 14) return kMessagingSubsystemProfiles;
  return fmt::format("Software\\Microsoft\\Office\\{}.0\\Outlook", version);
}

std::string DefaultProfileName() {
  Key key;
  if (!key.Open(reg::HKEY_CURRENT_USER, DefaultProfileKey())) return {};
  return key.Text("DefaultProfile").value_or("");
}

// A name that a profile key can carry.
bool ValidName(const std::string& name) { return !name.empty() && name.size() <= 64 && name.find('\\') == name.npos; }

std::string ProfileKey(const std::string& name) { return ProfilesKey() + "\\" + name; }

MAPIUID NewUid() {
  static std::mt19937_64 random{std::random_device{}()};
  MAPIUID uid{};
  for (auto& b : uid.ab) b = static_cast<BYTE>(random());
  return uid;
}

std::string SectionName(const MAPIUID& uid) {
  return hex::encode(std::string_view(reinterpret_cast<const char*>(uid.ab), 16));
}

}  // namespace

std::vector<Row> ProfileRows() {
  std::vector<Row> rows;
  Key profiles;
  if (!profiles.Open(reg::HKEY_CURRENT_USER, ProfilesKey())) return rows;
  std::string default_name = DefaultProfileName();
  for (const auto& name : reg::Subkeys(profiles.get())) {
    bool is_default = !default_name.empty() && ::strcasecmp(name.c_str(), default_name.c_str()) == 0;
    rows.push_back({TextProperty(PR_DISPLAY_NAME_A, name), BooleanProperty(PR_DEFAULT_PROFILE, is_default)});
  }
  return rows;
}

bool ProfileExists(const std::string& name) {
  Key key;
  return ValidName(name) && key.Open(reg::HKEY_CURRENT_USER, ProfileKey(name));
}

HRESULT CreateProfileKey(const std::string& name) {
  if (!ValidName(name)) return MAPI_E_INVALID_PARAMETER;
  if (ProfileExists(name)) return MAPI_E_NO_ACCESS;
  Key key;
  return key.Create(reg::HKEY_CURRENT_USER, ProfileKey(name)) ? S_OK : MAPI_E_CALL_FAILED;
}

HRESULT DeleteProfileKey(const std::string& name) {
  if (!ProfileExists(name)) return MAPI_E_NOT_FOUND;
  Key profiles;
  if (!profiles.Open(reg::HKEY_CURRENT_USER, ProfilesKey(), reg::KEY_READ | reg::KEY_WRITE)) return MAPI_E_NOT_FOUND;
  if (reg::DeleteTree(profiles.get(), name) != 0) return MAPI_E_CALL_FAILED;
  if (::strcasecmp(DefaultProfileName().c_str(), name.c_str()) == 0) {
    Key defaults;
    if (defaults.Open(reg::HKEY_CURRENT_USER, DefaultProfileKey(), reg::KEY_SET_VALUE)) {
      reg::RegDeleteValueA(defaults.get(), "DefaultProfile");
    }
  }
  return S_OK;
}

std::vector<Row> ServiceRows(const std::string& profile) {
  std::vector<Row> rows;
  Key key;
  if (!ProfileExists(profile) || !key.Open(reg::HKEY_CURRENT_USER, ProfileKey(profile))) return rows;
  for (const auto& name : reg::Subkeys(key.get())) {
    Key section;
    if (!section.Open(key.get(), name)) continue;
    Row row;
    for (const auto& value : reg::Values(section.get())) {
      if (auto tag = TagOfValueName(value.name)) row.push_back(FromStoredBytes(*tag, value.data));
    }
    bool is_service = std::any_of(row.begin(), row.end(), [](const Property& p) { return p.tag == PR_SERVICE_NAME_A; });
    if (is_service) rows.push_back(std::move(row));
  }
  return rows;
}

HRESULT AddService(const std::string& profile, const std::string& service, const std::string& display_name) {
  if (service.empty()) return MAPI_E_INVALID_PARAMETER;
  if (!ProfileExists(profile)) return MAPI_E_NOT_FOUND;
  MAPIUID uid = NewUid();
  Key section;
  if (!section.Create(reg::HKEY_CURRENT_USER, ProfileKey(profile) + "\\" + SectionName(uid))) return MAPI_E_CALL_FAILED;
  bool stored = section.Set(TextProperty(PR_SERVICE_NAME_A, service)) &&
                section.Set(TextProperty(PR_DISPLAY_NAME_A, display_name)) &&
                section.Set(BinaryProperty(PR_SERVICE_UID, uid.ab, sizeof uid.ab));
  return stored ? S_OK : MAPI_E_CALL_FAILED;
}

HRESULT ConfigureService(const std::string& profile, const MAPIUID& uid, const std::vector<Property>& values) {
  Key section;
  if (!ProfileExists(profile) ||
      !section.Open(reg::HKEY_CURRENT_USER, ProfileKey(profile) + "\\" + SectionName(uid),
                    reg::KEY_READ | reg::KEY_WRITE) ||
      !section.Text(ValueNameOf(PR_SERVICE_NAME_A))) {
    return MAPI_E_NOT_FOUND;
  }
  for (const auto& value : values) {
    if (!section.Set(value)) return MAPI_E_CALL_FAILED;
  }
  return S_OK;
}

}  // namespace zx::platform::mapi::detail
