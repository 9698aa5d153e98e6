#pragma once

// The chat neighbours of the channel commands: the reply-token look-ups over
// the process-wide registry, and the attachment of an agent's file to its
// chat's running turn through the running channel manager's chat store and
// the chat core's turn attachment registry.

#include "daemon/server/channels/services.hpp"

namespace keshd::daemon::server::wiring {

// ChannelCommandServices::binding_for_reply_token and
// session_for_reply_token over the registry.
std::function<std::optional<channels::ReplyTokenBinding>(std::string_view)> registry_binding_lookup();
std::function<std::optional<std::string>(std::string_view)> registry_session_lookup();

// ChannelCommandServices::turn_attachments over the chat core's registry.
channels::TurnAttachmentHooks turn_attachment_hooks();

}  // namespace keshd::daemon::server::wiring
