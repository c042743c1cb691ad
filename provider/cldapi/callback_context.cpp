#include "provider/cldapi/callback_context.hpp"

namespace zx::skyfold::cldapi {

std::shared_ptr<CallBackContext> NewCallBackContext(zx::Context ctx) {
  return std::make_shared<CallBackContext>(std::move(ctx));
}

}  // namespace zx::skyfold::cldapi
