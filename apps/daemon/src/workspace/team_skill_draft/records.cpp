/*
 * Turns the three draft answers into JSON text through the shared record writer, which takes keys
 * and skip rules from each type's describe().
 */
#include "workspace/team_skill_draft/records.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::team_skill_draft {

std::string to_json(const TeamSkillDraftView& view) {
  return quorval::records::to_json(view);
}

std::string to_json(const DraftFileRead& read) {
  return quorval::records::to_json(read);
}

std::string to_json(const TeamSkillDraftUpdateResult& result) {
  return quorval::records::to_json(result);
}

}  // namespace keshd::workspace::team_skill_draft
