/*
 * Picks one actor's state out of a participant page by a linear scan.
 */
#include "backend/cloud_api/answers/participants.hpp"

#include <utility>

namespace keshd::backend::cloud_api {

std::optional<CloudParticipantState> fetch_participant::find_participant(Page page,
                                                                         std::string_view actor_id) {
  for (CloudParticipantState& participant : page.items) {
    // The page is this function's own copy, so the match can be moved out of it.
    if (participant.actor_id == actor_id) return std::move(participant);
  }
  return std::nullopt;
}

}  // namespace keshd::backend::cloud_api
