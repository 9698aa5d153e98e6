/*
 * Answers knowledge requests with an error that depends on whether the daemon has a team.
 * spawn_knowledge moves everything the answer needs into a handler on the blocking executor, and
 * knowledge_reply picks the text there.
 */
#include "daemon/server/command_executor/knowledge.hpp"

#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "config/home_tree.hpp"
#include "daemon/server/command_executor/reply.hpp"

namespace keshd::daemon::server::command_executor {

using quorval::records::JsonValue;

namespace {

std::string knowledge_error(const std::string& code, const std::string& message) {
  JsonValue reply = JsonValue::object();
  reply["ok"] = false;
  reply["error"] = message;
  reply["errorCode"] = code;
  return reply_text(reply);
}

}  // namespace

// The request plays no part in the answer. kUnclaimedTeam is the marker that separates the two
// error codes.
std::string knowledge_reply(const std::string& team, const JsonValue& /*request*/) {
  if (team == config::home_tree::kUnclaimedTeam) {
    return knowledge_error("no_team", "daemon is not onboarded to a team; knowledge vault is team-scoped");
  }
  return knowledge_error("unavailable", "knowledge vault is not available on this daemon");
}

void spawn_knowledge(boost::asio::any_io_executor blocking, Layout layout, JsonValue request,
                     control_socket::TextReply reply) {
  // The handler must be copyable; the one-shot sender is not.
  auto slot = std::make_shared<control_socket::TextReply>(std::move(reply));
  // The active team is looked up inside the handler, so the lookup runs on the blocking executor
  // and reflects the moment of answering, not of posting.
  boost::asio::post(blocking, [layout = std::move(layout), request = std::move(request), slot] {
    slot->send(knowledge_reply(config::home_tree::active_team(layout), request));
  });
}

}  // namespace keshd::daemon::server::command_executor
