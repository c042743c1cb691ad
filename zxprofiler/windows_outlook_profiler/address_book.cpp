#include <cstring>
#include <vector>

#include "zxprofiler/windows_outlook_profiler/mapi_holders.hpp"
#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

namespace mapi = platform::mapi;

namespace {

constexpr mapi::ULONG kAddressBookSetting = 0x3A550003;

// The service identifiers the profile lists now, in table order.
bool ListServiceUids(mapi::IMsgServiceAdmin* services, bool query_when_empty, std::vector<mapi::MAPIUID>& uids) {
  MapiObject<mapi::IMAPITable> table;
  if (mapi::FAILED(services->GetMsgServiceTable(0, table.out())) || !table) return false;
  mapi::SizedSPropTagArray<1> columns{1, {mapi::PR_SERVICE_UID}};
  mapi::ULONG count = 0;
  if (mapi::FAILED(table->SetColumns(columns.get(), 0)) || mapi::FAILED(table->GetRowCount(0, &count))) return false;
  if (count == 0 && !query_when_empty) return true;
  RowSet rows;
  if (mapi::FAILED(table->QueryRows(static_cast<mapi::LONG>(count), 0, rows.out()))) return false;
  for (mapi::ULONG i = 0; i < rows.size(); ++i) {
    mapi::MAPIUID uid{};
    const mapi::SRow& row = rows[i];
    bool readable = row.cValues > 0 && row.lpProps[0].ulPropTag == mapi::PR_SERVICE_UID &&
                    row.lpProps[0].Value.bin.cb == sizeof uid.ab;
    if (readable) std::memcpy(uid.ab, row.lpProps[0].Value.bin.lpb, sizeof uid.ab);
    uids.push_back(uid);
  }
  return true;
}

bool Listed(const std::vector<mapi::MAPIUID>& uids, const mapi::MAPIUID& uid) {
  for (const auto& listed : uids) {
    if (std::memcmp(listed.ab, uid.ab, sizeof uid.ab) == 0) return true;
  }
  return false;
}

// Whether the service table names the address book.
enum class Lookup { kPresent, kAbsent, kFailed };
Lookup FindAddressBook(mapi::IMsgServiceAdmin* services) {
  MapiObject<mapi::IMAPITable> table;
  if (mapi::FAILED(services->GetMsgServiceTable(0, table.out())) || !table) {
    Log().write("AddOutlookAddressBook: GetMsgServiceTable failed");
    return Lookup::kFailed;
  }
  mapi::SizedSPropTagArray<2> columns{2, {mapi::PR_SERVICE_NAME_A, mapi::PR_DISPLAY_NAME_A}};
  if (mapi::FAILED(table->SetColumns(columns.get(), 0))) {
    Log().write("AddOutlookAddressBook: SetColumns failed");
    return Lookup::kFailed;
  }
  mapi::ULONG count = 0;
  RowSet rows;
  if (mapi::FAILED(table->GetRowCount(0, &count)) ||
      mapi::FAILED(table->QueryRows(static_cast<mapi::LONG>(count), 0, rows.out()))) {
    Log().write("AddOutlookAddressBook: QueryRows failed");
    return Lookup::kFailed;
  }
  std::string current;
  for (mapi::ULONG i = 0; i < rows.size(); ++i) {
    const mapi::SRow& row = rows[i];
    if (row.cValues > 0 && mapi::PROP_TYPE(row.lpProps[0].ulPropTag) != mapi::PT_ERROR) {
      current = row.lpProps[0].Value.lpszA;
    }
    if (current == "CONTAB") return Lookup::kPresent;
  }
  return Lookup::kAbsent;
}

}  // namespace

bool CreateMsgServiceEx1(mapi::IMsgServiceAdmin* services, const char* service_name, const char* display_name,
                         mapi::MAPIUID& uid) {
  std::vector<mapi::MAPIUID> before, after;
  if (!ListServiceUids(services, false, before)) return false;
  if (mapi::FAILED(services->CreateMsgService(service_name, display_name, 0, 0))) return false;
  if (!ListServiceUids(services, true, after)) return false;
  for (const auto& candidate : after) {
    if (!Listed(before, candidate)) {
      uid = candidate;
      break;
    }
  }
  return true;
}

bool AddOutlookAddressBook(const ProfileSession& session) {
  MapiObject<mapi::IProfAdmin> admin;
  if (mapi::FAILED(mapi::MAPIAdminProfiles(0, admin.out())) || !admin) {
    Log().write("AddOutlookAddressBook: MAPIAdminProfiles failed");
    return false;
  }
  MapiObject<mapi::IMsgServiceAdmin> services;
  if (mapi::FAILED(admin->AdminServices(session.ProfileName().c_str(), nullptr, 0, 0, services.out())) || !services) {
    Log().write("AddOutlookAddressBook: AdminServices failed");
    return false;
  }
  switch (FindAddressBook(services.get())) {
    case Lookup::kPresent:
      return true;
    case Lookup::kFailed:
      return false;
    case Lookup::kAbsent:
      break;
  }
  mapi::MAPIUID uid{};
  if (!CreateMsgServiceEx1(services.get(), "CONTAB", "Outlook Address Book", uid)) {
    Log().write("AddOutlookAddressBook: CreateMsgServiceEx1 failed");
    return false;
  }
  mapi::SPropValue setting{};
  setting.ulPropTag = kAddressBookSetting;
  setting.Value.l = 1;
  // A warning is not the success the address book's set-up needs.
  if (services->ConfigureMsgService(&uid, 0, 0, 1, &setting) != mapi::S_OK) {
    Log().write("AddOutlookAddressBook: ConfigureMsgService failed");
    return false;
  }
  return true;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
