#pragma once

// Cloud records that appear in the Backend interface's signatures.

#include <cstdint>
#include <optional>
#include <string>

#include "quorval/records/describe.hpp"

namespace keshd::backend::records {

// One registered workspace of the team.
struct WorkspaceRow {
  std::string id;
  std::string team_id;
  std::optional<std::string> path;      // the local folder on its device, as registered
  std::optional<std::string> agent_id;  // the agent the workspace belongs to
  bool archived = false;

  bool operator==(const WorkspaceRow&) const = default;
};

// One skill shared with the team, as far as the team skill drafts read it
// (the cloud record has more members; unknown keys are skipped).
struct TeamSkillRow {
  std::string slug;
  bool installed = false;           // installed for this member
  std::int64_t latest_version = 0;  // the newest published version

  bool operator==(const TeamSkillRow&) const = default;

  static constexpr auto describe() {
    using R = TeamSkillRow;
    namespace rec = quorval::records;
    return rec::record("TeamSkillRow", rec::field("slug", &R::slug),
                       rec::field("latestVersion", &R::latest_version).or_default(),
                       rec::field("installed", &R::installed).or_default());
  }
};

}  // namespace keshd::backend::records
