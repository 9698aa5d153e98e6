#pragma once

// A session participant's state as the participant lookup reads it (the
// session's model, cursor and workspace for one actor), and the answer page
// that lists it. Reading rules: read.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

// One participant of a session. The cloud's participant items carry more
// keys (role, joining time); this record takes its own and skips the rest.
struct CloudParticipantState {
  // Empty when the cloud gives none, so it never matches a caller's
  // non-empty actor id.
  std::string actor_id;
  std::optional<std::string> last_processed_message_id;  // the participant's read cursor
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  bool operator==(const CloudParticipantState&) const = default;

  static constexpr auto describe() {
    using R = CloudParticipantState;
    namespace rec = quorval::records;
    return rec::record("CloudParticipantState", rec::field("actorId", &R::actor_id).or_default(),
                       rec::field("lastProcessedMessageId", &R::last_processed_message_id),
                       rec::field("workspaceId", &R::workspace_id), rec::field("model", &R::model));
  }
};

namespace fetch_participant {

struct Page {
  std::vector<CloudParticipantState> items;  // empty when absent

  bool operator==(const Page&) const = default;

  static constexpr auto describe() {
    using R = Page;
    namespace rec = quorval::records;
    return rec::record("Page", rec::field("items", &R::items).or_default());
  }
};

// The first participant whose actor id equals `actor_id` byte for byte;
// none when no entry matches.
std::optional<CloudParticipantState> find_participant(Page page, std::string_view actor_id);

}  // namespace fetch_participant

}  // namespace keshd::backend::cloud_api
