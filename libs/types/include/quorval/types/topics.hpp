#pragma once

// The MQTT topic names of the daemon. Everything lives below "kesh/<team id>";
// an actor's own topics follow "kesh/<team id>/<actor id>". Ids become topic
// levels, so an id holding "/", "+", "#" or NUL (which would change what a
// topic names or matches) is refused.

#include <expected>
#include <string>
#include <string_view>

namespace quorval::types::mqtt {

struct TopicError {
  std::string id;  // the refused id
  std::string message() const;
};

// True when `id` can stand as one topic level (an empty id is an empty level).
bool is_topic_level(std::string_view id);

// The topic set of one actor in one team; immutable once made.
class Topics {
 public:
  static std::expected<Topics, TopicError> create(std::string_view team_id, std::string_view actor_id);

  const std::string& team_id() const { return team_id_; }
  const std::string& actor_id() const { return actor_id_; }

  std::string actor_inbox() const;                // kesh/team/actor/inbox
  std::string actor_state() const;                // kesh/team/actor/state
  std::string actor_notify() const;               // kesh/team/actor/notify
  std::string actor_rpc_req() const;              // kesh/team/actor/rpc/req
  std::string actor_rpc_res() const;              // kesh/team/actor/rpc/res
  std::string runtime_state_wildcard() const;     // kesh/team/actor/runtime/+/state
  std::string runtime_commands_wildcard() const;  // kesh/team/actor/runtime/+/commands
  // kesh/team/actor/runtime/<runtime id>/commands
  std::expected<std::string, TopicError> runtime_commands(std::string_view runtime_id) const;

 private:
  Topics(std::string team_id, std::string actor_id);
  std::string base() const;

  std::string team_id_;
  std::string actor_id_;
};

// kesh/<team id>/<actor id>/rpc/res: the reply topic of the actor that sent a request.
std::expected<std::string, TopicError> rpc_res_topic_for(std::string_view team_id, std::string_view actor_id);
// kesh/<team id>/session/<session id>/live
std::expected<std::string, TopicError> session_live_topic(std::string_view team_id,
                                                          std::string_view session_id);
// kesh/<team id>/sync/+
std::expected<std::string, TopicError> team_sync_wildcard(std::string_view team_id);

}  // namespace quorval::types::mqtt
