#include "backend/transport_credential.hpp"

namespace keshd::backend {
namespace {

constexpr std::int64_t kRefreshWithinSecs = 300;

}  // namespace

Pending<std::string> transport_credential(std::shared_ptr<Backend> backend,
                                          std::function<std::int64_t()> now_secs) {
  const auto expiry = backend->cached_credential_expiry_epoch();
  // Compared this way round so that no expiry the cloud sends can overflow.
  if (expiry && *expiry <= now_secs() + kRefreshWithinSecs) backend->invalidate_cached_credential();
  co_return co_await backend->auth_token();
}

}  // namespace keshd::backend
