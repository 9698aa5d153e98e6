#pragma once

// What the permission sweep and the chat answers need of their neighbours.
//
// RuntimeAnswers reaches the agent runtimes: each call takes the runtime
// manager's lock for that call only and answers success or the runtime
// manager's error (agent not found, no command channel, channel closed).
// SharedManagerAnswers is the implementation over the daemon's runtime
// manager.
//
// SessionOutput posts notices into sessions and publishes session events and
// the actor state; its failures are handled (logged or dropped) inside, so
// the sweep goes on whatever happens there.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "daemon/collab/permission_manager.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"

namespace keshd::runtime {
class SharedRuntimeManager;
}

namespace keshd::daemon::server::permission_sweep {

class RuntimeAnswers {
 public:
  virtual ~RuntimeAnswers() = default;
  virtual boost::asio::awaitable<std::expected<void, KeshError>> resolve_permission_for_topic(
      std::string agent_id, std::string request_id, bool granted, std::optional<std::string> choice) = 0;
  virtual boost::asio::awaitable<std::expected<void, KeshError>> answer_question_for_topic(
      std::string agent_id, std::string request_id, std::string answers, std::string answered_by,
      bool reject) = 0;
};

class SharedManagerAnswers final : public RuntimeAnswers {
 public:
  explicit SharedManagerAnswers(runtime::SharedRuntimeManager& manager) : manager_(manager) {}
  boost::asio::awaitable<std::expected<void, KeshError>> resolve_permission_for_topic(
      std::string agent_id, std::string request_id, bool granted, std::optional<std::string> choice) override;
  boost::asio::awaitable<std::expected<void, KeshError>> answer_question_for_topic(std::string agent_id,
                                                                                   std::string request_id,
                                                                                   std::string answers,
                                                                                   std::string answered_by,
                                                                                   bool reject) override;

 private:
  runtime::SharedRuntimeManager& manager_;
};

class SessionOutput {
 public:
  virtual ~SessionOutput() = default;
  // A system notice into the request's session with the permission
  // metadata (`state` "waiting" or "timed_out").
  virtual boost::asio::awaitable<void> post_permission_notice(collab::PendingRequest request,
                                                              std::string state, std::string text) = 0;
  // A system notice into a session; `metadata` is a JSON object text.
  virtual boost::asio::awaitable<void> post_system_notice(std::string session_id, std::string agent_id,
                                                          std::string text,
                                                          std::optional<std::string> metadata) = 0;
  virtual boost::asio::awaitable<void> publish_session_event(std::string session_id,
                                                             kesh::SessionEvent event) = 0;
  virtual boost::asio::awaitable<void> publish_actor_state() = 0;
};

}  // namespace keshd::daemon::server::permission_sweep
