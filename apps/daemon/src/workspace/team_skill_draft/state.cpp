/*
 * Works out a draft's state from its install record, the result of comparing the folder with the
 * record's manifest, and the team's latest version. The caller runs inspect_draft first and passes
 * its result to compute_state_for_team, which reads no files itself. Version text goes through one
 * parser, with a strict wrapper that reports an error and a lenient one that falls back to 0.
 */
#include "workspace/team_skill_draft/state.hpp"

#include <algorithm>
#include <charconv>

namespace keshd::workspace::team_skill_draft {

namespace manifest = quorval::skillpack::manifest;
using managed_skill_writer::ManagedSkillError;
using managed_skill_writer::ManagedSkillErrorCode;

namespace {

std::optional<std::int64_t> read_signed(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // std::from_chars takes a minus but no plus, so the plus is removed by hand. The digit check
    // keeps "+-5" from passing as -5.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t effective_latest(std::int64_t latest_version) {
  return std::max<std::int64_t>(latest_version, 1);
}

SkillResult<std::int64_t> parse_base_version(std::string_view installed_version) {
  if (auto value = read_signed(installed_version)) return *value;
  return std::unexpected(ManagedSkillError::make(ManagedSkillErrorCode::SkillWriteFailed,
                                                 "installed pack has invalid origin version"));
}

std::int64_t lenient_base_version(const std::optional<SkillOrigin>& origin) {
  if (!origin) return 0;
  return read_signed(origin->installed_version).value_or(0);
}

DirtyState inspect_draft(const std::filesystem::path& draft, const std::optional<SkillOrigin>& origin) {
  if (!origin || !origin->files) return manifest::NoManifest{};
  return manifest::inspect(draft, origin->files);
}

bool belongs_to_team(const SkillOrigin& origin, std::string_view team_id) {
  // A team registry record without a team id matches every team.
  return origin.registry == "team" && (!origin.team_id || *origin.team_id == team_id);
}

DraftState compute_state_for_team(const std::optional<SkillOrigin>& origin, const DirtyState& change,
                                  std::int64_t latest_version, std::string_view team_id) {
  if (!origin) return DraftState::Missing;
  // Tested before the manifest, so another team's record without a manifest is Foreign, not
  // Missing.
  if (!belongs_to_team(*origin, team_id)) return DraftState::Foreign;
  if (!origin->files) return DraftState::Missing;
  if (std::holds_alternative<manifest::Clean>(change)) return DraftState::Clean;
  if (std::holds_alternative<manifest::NoManifest>(change)) return DraftState::Missing;
  const std::int64_t base = lenient_base_version(origin);
  // Base 3 with latest 5 is StaleDirty. An unreadable version gives base 0, which can't be called
  // outdated and stays Dirty.
  return base > 0 && base < effective_latest(latest_version) ? DraftState::StaleDirty : DraftState::Dirty;
}

}  // namespace keshd::workspace::team_skill_draft
