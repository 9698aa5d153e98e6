/*
 * Passes each answer type to the records codec and returns its JSON text. Member names and skip
 * rules come from the types' describe() functions, so an edit there changes these answers without
 * a change here.
 */
#include "workspace/control/answers.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::control {

namespace rec = quorval::records;

std::string answer_json(const ApplyResponse& answer) {
  return rec::to_json(answer);
}

std::string answer_json(const SkillsRefreshResponse& answer) {
  return rec::to_json(answer);
}

std::string answer_json(const RuntimeStatus& answer) {
  return rec::to_json(answer);
}

std::string answer_json(const RuntimeRefreshDto& answer) {
  return rec::to_json(answer);
}

std::string answer_json(const EnvActivationDiagnostics& answer) {
  return rec::to_json(answer);
}

std::string answer_json(const std::vector<ProviderInfo>& answer) {
  return rec::to_json(answer);
}

}  // namespace keshd::workspace::control
