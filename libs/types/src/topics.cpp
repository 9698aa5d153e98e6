/*
 * Builds MQTT topic strings under the "kesh/" root and refuses ids that would change how many
 * levels a topic has or what it matches. Ids pass through check() before they are joined:
 * Topics::create does so once for the team and actor, so the builders that use only those two
 * cannot fail, while functions taking an id of their own check it on each call and return a
 * TopicError. The '+' wildcards come from literals here, since an id holding one is refused.
 */
#include "quorval/types/topics.hpp"

#include <utility>

namespace quorval::types::mqtt {
namespace {

std::expected<void, TopicError> check(std::string_view id) {
  if (!is_topic_level(id)) return std::unexpected(TopicError{std::string(id)});
  return {};
}

}  // namespace

std::string TopicError::message() const {
  std::string shown;
  // A NUL is spelled as a backslash and a zero, so the message is not cut short when it is read as
  // a C string.
  for (char c : id)
    shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "topic id \"" + shown + "\" is not one topic level (it must not hold '/', '+', '#' or NUL)";
}

bool is_topic_level(std::string_view id) {
  // The explicit length 4 keeps the NUL in the search set; a view made from the bare literal would
  // stop before it and hold three characters. An empty id has nothing to match, so it passes.
  return id.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

std::expected<Topics, TopicError> Topics::create(std::string_view team_id, std::string_view actor_id) {
  if (auto ok = check(team_id); !ok) return std::unexpected(ok.error());
  if (auto ok = check(actor_id); !ok) return std::unexpected(ok.error());
  return Topics(std::string(team_id), std::string(actor_id));
}

Topics::Topics(std::string team_id, std::string actor_id)
    : team_id_(std::move(team_id)), actor_id_(std::move(actor_id)) {}

// An empty id stays an empty level ("kesh//a1/inbox"), which MQTT allows.
std::string Topics::base() const {
  return "kesh/" + team_id_ + "/" + actor_id_;
}

std::string Topics::actor_inbox() const {
  return base() + "/inbox";
}
std::string Topics::actor_state() const {
  return base() + "/state";
}
std::string Topics::actor_notify() const {
  return base() + "/notify";
}
std::string Topics::actor_rpc_req() const {
  return base() + "/rpc/req";
}
std::string Topics::actor_rpc_res() const {
  return base() + "/rpc/res";
}
std::string Topics::runtime_state_wildcard() const {
  return base() + "/runtime/+/state";
}
std::string Topics::runtime_commands_wildcard() const {
  return base() + "/runtime/+/commands";
}

// Only runtime_id needs checking, as create() has already checked the ids in base(). "r/1" gives
// an error rather than an extra level.
std::expected<std::string, TopicError> Topics::runtime_commands(std::string_view runtime_id) const {
  if (auto ok = check(runtime_id); !ok) return std::unexpected(ok.error());
  return base() + "/runtime/" + std::string(runtime_id) + "/commands";
}

std::expected<std::string, TopicError> rpc_res_topic_for(std::string_view team_id,
                                                         std::string_view actor_id) {
  if (auto ok = check(team_id); !ok) return std::unexpected(ok.error());
  if (auto ok = check(actor_id); !ok) return std::unexpected(ok.error());
  return "kesh/" + std::string(team_id) + "/" + std::string(actor_id) + "/rpc/res";
}

std::expected<std::string, TopicError> session_live_topic(std::string_view team_id,
                                                          std::string_view session_id) {
  if (auto ok = check(team_id); !ok) return std::unexpected(ok.error());
  if (auto ok = check(session_id); !ok) return std::unexpected(ok.error());
  return "kesh/" + std::string(team_id) + "/session/" + std::string(session_id) + "/live";
}

std::expected<std::string, TopicError> team_sync_wildcard(std::string_view team_id) {
  if (auto ok = check(team_id); !ok) return std::unexpected(ok.error());
  return "kesh/" + std::string(team_id) + "/sync/+";
}

}  // namespace quorval::types::mqtt
