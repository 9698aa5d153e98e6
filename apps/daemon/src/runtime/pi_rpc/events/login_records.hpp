#pragma once

// Where a host's provider-login records go, and the credential refresh that
// a finished login sets off on the other hosts.
//
// on_login_record: "auth_event", "auth_prompt", "auth_prompt_cancel" and
// "auth_login_end" belong to the provider login registry (matched there by
// their "loginId"); true for these four types, which nobody else handles.
// on_login_host_exit: a host's output ended; its logins still running fail
// with `message`.
//
// broadcast_auth_refresh: every other live host (not the one whose client is
// `origin`) is told to reload provider credentials, {"type":
// "auth_refresh", "providerId"} (the id taken from the payload's
// "providerId" when it is a string). Returns at once; one task sends to the
// hosts one after another, logging a host that fails and going on.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/pi_rpc/client.hpp"

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::events {

bool is_login_record_type(std::string_view type);

bool on_login_record(Shared& shared, std::string_view type, const nlohmann::ordered_json& record,
                     const std::shared_ptr<PiClient>& client);

void on_login_host_exit(Shared& shared, const std::shared_ptr<PiClient>& client, std::string_view message);

void broadcast_auth_refresh(const std::shared_ptr<Shared>& shared, const std::shared_ptr<PiClient>& origin,
                            const std::optional<nlohmann::ordered_json>& payload);

}  // namespace keshd::runtime::pi_rpc::events
