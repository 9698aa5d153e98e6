#pragma once

// Who a session message mentions: its metadata JSON object lists the
// mentioned actors under "mention_actor_ids". Metadata that does not parse,
// is not an object or has no such array mentions nobody; entries that are
// not strings are skipped. Actor ids are compared exactly.

#include <string>
#include <string_view>
#include <vector>

namespace keshd::daemon::runtime_cursor {

// The strings of the "mention_actor_ids" array, in their order; empty when
// the metadata is not an object, has no such array, or the array holds
// anything but strings.
std::vector<std::string> parse_mention_actor_ids(std::string_view metadata_json);

// Whether that array holds `actor_id`.
bool is_mentioned_to(std::string_view metadata_json, std::string_view actor_id);

}  // namespace keshd::daemon::runtime_cursor
