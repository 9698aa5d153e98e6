#pragma once

// Reply tokens: what an agent passes back to address the chat (or the cron
// run) its prompt came from. A token is derived from the binding key and
// this device's id, so one binding always gives the same token on one
// device; the process-wide registry maps each token this daemon handed out
// to its binding and, when known, the agent session it was issued to.
// Entries idle for 7 days no longer resolve; the registry sweeps them once
// it holds 512 entries. Tokens do not survive a restart.

#include <optional>
#include <string>
#include <string_view>

namespace keshd::channels::reply_token {

// 32 lower-case hexadecimal characters: the first 16 bytes of SHA-256 over
// the device id, a fixed domain label and the binding key.
std::string token_for_binding(std::string_view device_id, std::string_view binding);

// Registers the binding and gives its token. Without a session, a session
// stored by an earlier registration of the same token is kept.
std::string register_with_session(std::string_view device_id, std::string binding,
                                  std::optional<std::string> session);

// The binding a token stands for; none when unknown or expired. A lookup
// that finds it renews its idle time.
std::optional<std::string> binding_for(std::string_view token);

// The agent session a token was issued to; none when unknown, expired or
// registered without a session. Renews the idle time like `binding_for`.
std::optional<std::string> session_for(std::string_view token);

}  // namespace keshd::channels::reply_token
