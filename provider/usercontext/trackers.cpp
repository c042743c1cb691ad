#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::usercontext {

std::shared_ptr<UserTrackers> NewUserTrackers(UserContext& user) {
  auto trackers = std::make_shared<UserTrackers>();
  trackers->UserInfo = user.UserInfo;
  trackers->WriteBlockTracker = user.WriteBlockTracker;
  trackers->OwnChanges = user.OwnChanges;
  return trackers;
}

zx::Status UserTrackers::CheckAndHandleAccessDenied(const zx::Status& err, const std::string& fullPath,
                                                    const std::string& trace, const zx::log::Entry& logEntry,
                                                    const std::vector<HandleAccessDeniedOption>& options) {
  return usercontext::CheckAndHandleAccessDenied(FileEditing, UserInfo ? UserInfo->UserID : std::string(), err,
                                                 fullPath, trace, logEntry, options);
}

zx::Status UserTrackers::RecordFileEditing(const std::string& fullPath, const std::string& trace,
                                           const zx::log::Entry& logEntry) {
  return usercontext::RecordFileEditing(FileEditing, UserInfo ? UserInfo->UserID : std::string(), fullPath, trace,
                                        logEntry);
}

}  // namespace zx::skyfold::usercontext
