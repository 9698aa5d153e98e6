#pragma once

// One collaboration message as the Backend interface hands it out (the list
// that messages_after_cursor returns). In memory only; no JSON form.

#include <cstdint>
#include <string>

namespace keshd::backend::records {

struct StoredMessage {
  std::string message_id;
  std::string session_id;
  std::string sender_actor_id;  // empty when the cloud gave none
  std::string kind;
  std::string content;
  std::string metadata_json;    // compact JSON, keys in the order received; "null" when none
  std::int64_t created_at = 0;  // Unix seconds, the fraction dropped

  bool operator==(const StoredMessage&) const = default;
};

}  // namespace keshd::backend::records
