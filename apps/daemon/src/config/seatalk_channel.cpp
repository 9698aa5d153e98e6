/*
 * Supplies the channel's default texts and settles which bots apply, the list or the older
 * single-bot keys.
 */
#include "config/seatalk_channel.hpp"

namespace keshd::config {

std::string default_seatalk_mode() {
  return "websocket";
}

std::string default_seatalk_dm_policy() {
  return "open";
}

std::string default_seatalk_group_policy() {
  return "open";
}

std::vector<SeaTalkBot> SeaTalkChannel::resolved_bots() const {
  if (!bots.empty()) return bots;
  if (app_id.empty()) return {};
  // workspace_id and model stay unset, as the channel has no such keys.
  SeaTalkBot single;
  single.enabled = true;
  single.app_id = app_id;
  single.app_secret = app_secret;
  single.system_prompt = system_prompt;
  return {single};
}

}  // namespace keshd::config
