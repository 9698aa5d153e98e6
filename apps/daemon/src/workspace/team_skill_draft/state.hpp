#pragma once

// A draft's base version and state against its install record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/skillpack/manifest.hpp"
#include "quorval/skillpack/origin.hpp"
#include "workspace/managed_skill_writer/validation.hpp"
#include "workspace/team_skill_draft/records.hpp"

namespace keshd::workspace::team_skill_draft {

using managed_skill_writer::SkillResult;
using quorval::skillpack::manifest::DirtyState;
using quorval::skillpack::origin::SkillOrigin;

// The team's latest version, at least 1.
std::int64_t effective_latest(std::int64_t latest_version);

// `installedVersion` as a signed 64-bit decimal: one optional "+" or "-",
// then digits, nothing else, no overflow. Else "skill_write_failed" with
// "installed pack has invalid origin version".
SkillResult<std::int64_t> parse_base_version(std::string_view installed_version);

// The same, with 0 for an unreadable version or no install record.
std::int64_t lenient_base_version(const std::optional<SkillOrigin>& origin);

// The change state of the draft folder against the record's manifest
// (no baseline when there is no record or no manifest).
DirtyState inspect_draft(const std::filesystem::path& draft, const std::optional<SkillOrigin>& origin);

DraftState compute_state_for_team(const std::optional<SkillOrigin>& origin, const DirtyState& change,
                                  std::int64_t latest_version, std::string_view team_id);

// True when the record was installed from the team registry for this team.
bool belongs_to_team(const SkillOrigin& origin, std::string_view team_id);

}  // namespace keshd::workspace::team_skill_draft
