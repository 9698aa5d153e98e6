/*
 * Shrinks a draft view until its JSON fits a byte budget, measuring by serializing the whole view
 * again after each cut. SKILL.md's text is dropped before any file entry, and warnings tell the
 * reader what was left out. With no entries left to drop, the view is returned even if it is still
 * too large.
 */
#include "workspace/team_skill_draft/view_budget.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

constexpr std::string_view kOmittedEntriesMark = "file listing entries omitted";

std::string omitted_entries_notice(std::size_t count) {
  return std::to_string(count) +
         " file listing entries omitted to stay under get_draft response budget; use read_draft_file with a "
         "specific path";
}

void set_omitted_notice(TeamSkillDraftView& view, std::size_t count) {
  for (std::string& warning : view.warnings) {
    // Finds an earlier notice by its fixed wording, so a new count replaces it rather than adding
    // a second one. The mark must stay part of the notice text.
    if (warning.find(kOmittedEntriesMark) != std::string::npos) {
      warning = omitted_entries_notice(count);
      return;
    }
  }
  view.warnings.push_back(omitted_entries_notice(count));
}

}  // namespace

std::size_t serialized_draft_len(const TeamSkillDraftView& view) {
  return quorval::records::to_json(view).size();
}

TeamSkillDraftView empty_draft_view(const std::string& slug, DraftState state, std::int64_t base_version,
                                    std::int64_t latest_version) {
  TeamSkillDraftView view;
  view.slug = slug;
  view.state = state;
  view.base_version = base_version;
  view.latest_version = latest_version;
  return view;
}

std::string skill_md_budget_warning(std::uint64_t bytes) {
  return "SKILL.md omitted from get_draft (" + std::to_string(bytes) +
         " bytes > response budget); use read_draft_file with path SKILL.md";
}

TeamSkillDraftView fit_draft_view(TeamSkillDraftView view, std::size_t budget) {
  if (serialized_draft_len(view) <= budget) return view;
  // Set before measuring again, since the field adds bytes of its own.
  view.truncated = true;
  if (!view.content.empty()) {
    // Taken before the clear, because the warning reports the original size.
    const std::size_t bytes = view.content.size();
    view.content.clear();
    view.warnings.push_back(skill_md_budget_warning(bytes));
    if (serialized_draft_len(view) <= budget) return view;
  }
  std::size_t removed = 0;
  while (!view.files.empty() && serialized_draft_len(view) > budget) {
    view.files.pop_back();
    ++removed;
  }
  if (removed == 0) return view;
  set_omitted_notice(view, removed);
  // The notice itself takes room.
  while (!view.files.empty() && serialized_draft_len(view) > budget) {
    // If 4 entries went before the notice and 1 more makes room for it, the notice ends up saying
    // 5.
    view.files.pop_back();
    ++removed;
    set_omitted_notice(view, removed);
  }
  return view;
}

}  // namespace keshd::workspace::team_skill_draft
