#pragma once

// Keeping a draft view within the response budget of a read: SKILL.md's
// text goes first, then file entries from the end, with one notice saying
// how many were left out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "workspace/team_skill_draft/records.hpp"

namespace keshd::workspace::team_skill_draft {

inline constexpr std::size_t kResponseBudget = 65'536;

// The bytes of the view's compact JSON text.
std::size_t serialized_draft_len(const TeamSkillDraftView& view);

// A view with nothing in it but its identity and state.
TeamSkillDraftView empty_draft_view(const std::string& slug, DraftState state, std::int64_t base_version,
                                    std::int64_t latest_version);

// "SKILL.md omitted from get_draft (N bytes > response budget); use
// read_draft_file with path SKILL.md"
std::string skill_md_budget_warning(std::uint64_t bytes);

// The view within `budget` where dropping content and entries can achieve it.
TeamSkillDraftView fit_draft_view(TeamSkillDraftView view, std::size_t budget = kResponseBudget);

}  // namespace keshd::workspace::team_skill_draft
