/*
 * Both request kinds share one template that keeps an id already set, so calling EnsureRequestID
 * on its own result changes nothing more.
 */
#include "provider/drive_interface/drivehttp/requests.hpp"

namespace zx::skyfold::drivehttp {

namespace {

template <class R>
R withRequestID(const R& request) {
  R copy = request;
  if (copy.RequestID.empty()) copy.RequestID = uuid::format(uuid::random_v4());
  return copy;
}

}  // namespace

LocalWriteRequest LocalWriteRequest::EnsureRequestID() const { return withRequestID(*this); }
LocalCreateRequest LocalCreateRequest::EnsureRequestID() const { return withRequestID(*this); }

}  // namespace zx::skyfold::drivehttp
