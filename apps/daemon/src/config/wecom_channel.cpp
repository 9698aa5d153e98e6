/*
 * Reduces the two ways a channel can name its bots to one vector, which callers receive by value.
 */
#include "config/wecom_channel.hpp"

namespace keshd::config {

std::vector<WeComBot> WeComChannel::resolved_bots() const {
  if (!bots.empty()) return bots;
  if (bot_id.empty()) return {};
  WeComBot single;
  single.enabled = true;
  single.bot_id = bot_id;
  single.secret = secret;
  single.encoding_aes_key = encoding_aes_key;
  return {single};
}

}  // namespace keshd::config
