#pragma once

// Attaching one agent session: a running host for the workspace (started
// or reused by the pool, whose mode decides the dialect), a session on it
// (resumed or new), the models it offers and the one it starts with, its
// route for the command loop, its events flowing to the runtime, and its
// slash commands advertised once.
//
// A session to resume is named "pi:<session file>"; any other id starts a
// new session. The file must lie inside the worktree's session directory:
// an id naming a file elsewhere (a tampered binding) is logged and starts a
// new session, or fails when the resume may not fall back.
//
// Errors are texts (the backend makes them agent errors): the pool's error,
// or an establishment failure followed by the host's recent stderr lines:
//   "pi session {path} not resumable (new-session fallback forbidden): {reason}"
//   "pi new_session failed: {error}"
//   "pi get_state failed: {error}" / "pi get_state returned no sessionFile"  (single-session)
//   "pi host returned no sessionId" / "pi host returned no sessionFile"       (multi-session)
//   the single-session host's busy refusal
// Nothing is undone on failure; the route exists only after success.
// Runs under the backend's lock: attaches never overlap.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/layout.hpp"
#include "runtime/backend/agent_backend.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

namespace process {
class PiProcess;
}

boost::asio::awaitable<std::expected<backend::AcpStartupMetadata, std::string>> attach(
    std::shared_ptr<Shared> shared, const Layout& layout, backend::AttachRequest request);

// The session file a resume id names: the text after "pi:" when there is any.
std::optional<std::string> resume_path_of(const std::optional<std::string>& acp_session_id);

struct EstablishedSession {
  std::string session_id;
  std::string session_file;
  std::optional<std::string> leaf_id;
};

// Multi-session host: "open_session" (falling back to "new_session" unless
// resume_only), then the host's open-session table.
boost::asio::awaitable<std::expected<EstablishedSession, std::string>> host_establish_session(
    Shared& shared, std::shared_ptr<process::PiProcess> host, std::optional<std::string> resume_path,
    bool resume_only);

// Single-session host: under its switch lock, the busy guard, then
// "switch_session" or a new session, then its current session.
boost::asio::awaitable<std::expected<EstablishedSession, std::string>> legacy_establish_session(
    std::shared_ptr<process::PiProcess> host, std::optional<std::string> resume_path, bool resume_only);

// "new_session", then "get_state"'s "/data/sessionFile".
boost::asio::awaitable<std::expected<std::string, std::string>> legacy_new_session_path(
    process::PiProcess& host);

}  // namespace keshd::runtime::pi_rpc
