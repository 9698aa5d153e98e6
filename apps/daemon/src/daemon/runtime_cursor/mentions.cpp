#include "daemon/runtime_cursor/mentions.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace keshd::daemon::runtime_cursor {

std::vector<std::string> parse_mention_actor_ids(std::string_view metadata_json) {
  std::vector<std::string> ids;
  const nlohmann::json metadata = nlohmann::json::parse(metadata_json, nullptr, /*allow_exceptions=*/false);
  if (!metadata.is_object()) return ids;
  auto found = metadata.find("mention_actor_ids");
  if (found == metadata.end() || !found->is_array()) return ids;
  // The list is all strings or it mentions nobody: a malformed list is not
  // read in part.
  for (const auto& entry : *found) {
    if (!entry.is_string()) return {};
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

bool is_mentioned_to(std::string_view metadata_json, std::string_view actor_id) {
  const std::vector<std::string> ids = parse_mention_actor_ids(metadata_json);
  return std::find(ids.begin(), ids.end(), actor_id) != ids.end();
}

}  // namespace keshd::daemon::runtime_cursor
