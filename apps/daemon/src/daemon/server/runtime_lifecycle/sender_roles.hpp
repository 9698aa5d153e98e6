#pragma once

// The role a command's sender holds towards this daemon's agent, asked from
// the cloud's agent member-access grant. Only the exact grant word "admin"
// (case-sensitive) is Admin; an empty sender id, a failed cloud call, no
// grant or any other word is Member, the restricted role. Never fails.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace keshd::backend {
class Backend;
}

namespace keshd::daemon::server::runtime_lifecycle {

enum class Role { Admin, Member };

boost::asio::awaitable<Role> resolve_role(std::shared_ptr<backend::Backend> cloud,
                                          std::string sender_actor_id);

}  // namespace keshd::daemon::server::runtime_lifecycle
