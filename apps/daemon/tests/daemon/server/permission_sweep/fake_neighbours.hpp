/*
 * Stands in for the two interfaces the sweep talks to, so tests can assert on plain data instead
 * of a running agent or a live session. The fakes append to public vectors and then complete
 * without waiting, so after a sweep each vector holds its calls in the order they were made. The
 * two logs are separate, so the order between a runtime call and an output line cannot be read
 * from them.
 */
#pragma once

// Hand fakes of the permission sweep's neighbours. FakeRuntimeAnswers
// reaches the agents named in `reachable` and fails for every other one with
// the runtime manager's "agent {} not found"; it records each call.
// FakeSessionOutput records what would be posted and published, in order,
// as one line each.

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "daemon/server/permission_sweep/neighbours.hpp"

namespace keshd::daemon::server::permission_sweep::testing {

// One shape serves both call kinds, and fields a kind has no use for keep their defaults: choice
// is filled by resolve, answers and answered_by by answer. The flag's sense flips between them,
// since false on a resolve is a denial while true on an answer is a dismissal.
struct RuntimeCall {
  std::string kind;  // "resolve" or "answer"
  std::string agent_id;
  std::string request_id;
  bool flag = false;  // granted, or reject
  std::optional<std::string> choice;
  std::string answers;
  std::string answered_by;
};

class FakeRuntimeAnswers final : public RuntimeAnswers {
 public:
  std::set<std::string> reachable;
  std::vector<RuntimeCall> calls;

  boost::asio::awaitable<std::expected<void, KeshError>> resolve_permission_for_topic(
      std::string agent_id, std::string request_id, bool granted,
      std::optional<std::string> choice) override {
    // Recorded before reachability is checked, so a failed attempt shows up in calls too. The
    // agent id is copied, not moved, because outcome still needs it.
    calls.push_back(RuntimeCall{.kind = "resolve",
                                .agent_id = agent_id,
                                .request_id = std::move(request_id),
                                .flag = granted,
                                .choice = std::move(choice)});
    co_return outcome(agent_id);
  }

  boost::asio::awaitable<std::expected<void, KeshError>> answer_question_for_topic(std::string agent_id,
                                                                                   std::string request_id,
                                                                                   std::string answers,
                                                                                   std::string answered_by,
                                                                                   bool reject) override {
    calls.push_back(RuntimeCall{.kind = "answer",
                                .agent_id = agent_id,
                                .request_id = std::move(request_id),
                                .flag = reject,
                                .answers = std::move(answers),
                                .answered_by = std::move(answered_by)});
    co_return outcome(agent_id);
  }

 private:
  // Looks the agent up at call time, so a test may change reachable between calls. For agent-gone
  // the error's text is built as "agent agent-gone not found".
  std::expected<void, KeshError> outcome(const std::string& agent_id) const {
    if (reachable.contains(agent_id)) return {};
    return std::unexpected(KeshError::agent("agent " + agent_id + " not found"));
  }
};

class FakeSessionOutput final : public SessionOutput {
 public:
  // "permission-notice <session> <request id> <state> <text>",
  // "system-notice <session> <agent> <text> <metadata>",
  // "session-event <session> <request id> granted=<bool> by=<peer>",
  // "actor-state".
  std::vector<std::string> lines;

  boost::asio::awaitable<void> post_permission_notice(collab::PendingRequest request, std::string state,
                                                      std::string text) override {
    lines.push_back(fmt::format("permission-notice {} {} {} {}", request.session_id,
                                request.request.request_id, state, text));
    co_return;
  }
  boost::asio::awaitable<void> post_system_notice(std::string session_id, std::string agent_id,
                                                  std::string text,
                                                  std::optional<std::string> metadata) override {
    // Missing metadata prints as (none), which keeps it apart from an empty string.
    lines.push_back(
        fmt::format("system-notice {} {} {} {}", session_id, agent_id, text, metadata.value_or("(none)")));
    co_return;
  }
  boost::asio::awaitable<void> publish_session_event(std::string session_id,
                                                     kesh::SessionEvent event) override {
    // Null covers both an event without a payload and one of another kind, so either gives the
    // (other) line instead of a bad dereference.
    const auto* resolved =
        event.event ? std::get_if<kesh::SessionEvent::PermissionResolved>(&*event.event) : nullptr;
    if (resolved == nullptr) {
      lines.push_back("session-event " + session_id + " (other)");
      co_return;
    }
    lines.push_back(fmt::format("session-event {} {} granted={} by={}", session_id,
                                resolved->value.request_id, resolved->value.granted,
                                resolved->value.resolved_by_peer_id));
    co_return;
  }
  boost::asio::awaitable<void> publish_actor_state() override {
    lines.push_back("actor-state");
    co_return;
  }
};

}  // namespace keshd::daemon::server::permission_sweep::testing
