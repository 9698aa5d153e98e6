#include "daemon/server/messaging/gateway_binding.hpp"

#include <string_view>

#include "core/log.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutine below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {
namespace {
constexpr std::string_view kLogTarget = "keshd::daemon::server::messaging";
}  // namespace

boost::asio::awaitable<bool> session_has_gateway_binding(std::shared_ptr<backend::Backend> cloud,
                                                         std::string session_id) {
  if (session_id.empty()) co_return false;
  auto binding = co_await cloud->get_session_binding(session_id);
  if (!binding) {
    log::warn(kLogTarget, "session gateway binding lookup failed; treating it as not chat-bound",
              {{"session_id", session_id}, {"error", binding.error().message()}});
    co_return false;
  }
  co_return binding->has_value();
}

}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
