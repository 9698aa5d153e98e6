#pragma once

// The user's personal skill packs in "<home>/.agents/skills/<slug>":
// create, update (against an optional expected digest) and get. A pack is
// never written in place: a change is staged in a dot-named folder of the
// skills root, checked as a whole and moved into place by one rename; an
// update keeps the old pack in a backup folder until the move succeeded.
// Built-in skills and skills the claimed team manages are read-only here.
//
// Blocking file work on the caller's thread; no lock. For one slug, the
// expected digest guards an update against lost changes and the rename of
// the staging folder decides which create wins.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "workspace/managed_skill_writer/records.hpp"
#include "workspace/managed_skill_writer/validation.hpp"

namespace keshd::workspace::managed_skill_writer {

// What the caller knows of the team's ownership of skills.
class ClaimedTeamContext {
 public:
  enum class State {
    Unclaimed,         // no claimed team: no restriction
    Claimed,           // the team's installed skills are read-only here
    OwnershipUnknown,  // claimed, but its skill list could not be fetched
  };

  static ClaimedTeamContext unclaimed() { return ClaimedTeamContext(State::Unclaimed, {}); }
  static ClaimedTeamContext claimed(std::set<std::string> team_managed_slugs) {
    return ClaimedTeamContext(State::Claimed, std::move(team_managed_slugs));
  }
  static ClaimedTeamContext ownership_unknown() { return ClaimedTeamContext(State::OwnershipUnknown, {}); }

  State state() const { return state_; }
  bool manages(std::string_view slug) const;

  // Whether an existing pack of `slug` may be changed.
  SkillResult<void> check_update(std::string_view slug) const;

 private:
  ClaimedTeamContext(State state, std::set<std::string> slugs) : state_(state), slugs_(std::move(slugs)) {}

  State state_;
  std::set<std::string> slugs_;
};

SkillResult<ManageSkillResponse> create_pack(const std::filesystem::path& home,
                                             const CreatePackRequest& request,
                                             const ClaimedTeamContext& team);

SkillResult<ManageSkillResponse> update_pack(const std::filesystem::path& home,
                                             const UpdatePackRequest& request,
                                             const ClaimedTeamContext& team);

SkillResult<ManageSkillResponse> get_pack(const std::filesystem::path& home, std::string_view slug);

}  // namespace keshd::workspace::managed_skill_writer
