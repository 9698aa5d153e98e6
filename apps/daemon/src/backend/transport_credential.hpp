#pragma once

// The access token for a new MQTT connection. A token that expires within
// five minutes (or has expired) is dropped first, so that a fresh one is
// fetched and the connection does not fail on it soon after connecting.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "backend/epoch.hpp"

namespace keshd::backend {

// Invalidates the cached credential when cached_credential_expiry_epoch
// minus now_secs() is 300 or less, then answers auth_token's result
// unchanged. now_secs gives Unix seconds.
Pending<std::string> transport_credential(std::shared_ptr<Backend> backend,
                                          std::function<std::int64_t()> now_secs = epoch_secs_now);

}  // namespace keshd::backend
