#include "zxprofiler/windows_outlook_profiler/mapi_holders.hpp"
#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

namespace mapi = platform::mapi;

bool CloseOutlook() {
  constexpr mapi::ULONG kJoinShared =
      mapi::MAPI_ALLOW_OTHERS | mapi::MAPI_EXPLICIT_PROFILE | mapi::MAPI_EXTENDED | mapi::MAPI_NO_MAIL;
  MapiObject<mapi::IMAPISession> session;
  if (mapi::FAILED(mapi::MAPILogonEx(0, "", nullptr, kJoinShared, session.out()))) {
    Log().write("MAPILogonEx failed");
    return false;
  }
  if (!session) {
    Log().write("pMapiSession is NULL");
    return false;
  }
  session->Logoff(0, mapi::MAPI_LOGOFF_SHARED, 0);
  return true;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
