#include "daemon/server/runtime_lifecycle/sender_roles.hpp"

#include <optional>
#include <utility>

#include "backend/backend.hpp"
#include "core/log.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutine below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::runtime_lifecycle";

}  // namespace

boost::asio::awaitable<Role> resolve_role(std::shared_ptr<backend::Backend> cloud,
                                          std::string sender_actor_id) {
  if (sender_actor_id.empty()) {
    log::warn(kLogTarget, "resolve_role: empty sender_actor_id, denying as Member");
    co_return Role::Member;
  }
  const std::string agent_actor_id = cloud->actor_id();
  auto permission = co_await cloud->check_agent_permission(agent_actor_id, sender_actor_id);
  if (!permission) {
    log::warn(kLogTarget, "cloud permission check failed; denying",
              {{"e", permission.error().message()}, {"actor_id", sender_actor_id}});
    co_return Role::Member;
  }
  const std::optional<std::string>& grant = permission->second;
  if (!grant) {
    log::warn(kLogTarget, "no agent_member_access grant", {{"actor_id", sender_actor_id}});
    co_return Role::Member;
  }
  co_return *grant == "admin" ? Role::Admin : Role::Member;
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
