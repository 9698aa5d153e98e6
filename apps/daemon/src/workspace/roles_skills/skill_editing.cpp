/*
 * Creates, replaces and removes skill folders on disk. Both operations first need a home folder
 * and a plain folder name, and a folder given by the caller must pass confine_path; only then is
 * the disk changed, at a resolved place that has to lie inside the allowed roots. Writing answers
 * with the skill as read back from disk, while deleting tries its holders in order and stops at
 * the first one where it removes the skill.
 */
#include <vector>

#include "core/text.hpp"
#include "workspace/roles_skills/confined_fs.hpp"
#include "workspace/roles_skills/editing.hpp"
#include "workspace/roles_skills/io_errors.hpp"
#include "workspace/roles_skills/path_guard.hpp"
#include "workspace/roles_skills/role_roots.hpp"
#include "workspace/roles_skills/scan.hpp"
#include "workspace/roles_skills/skill_markdown.hpp"
#include "workspace/roles_skills/write_roots.hpp"
#include "workspace/user_home.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;
using control::ApplyOutcome;
using control::WorkspaceControlError;

// An empty text counts as not given, so a request carrying "" gets the default.
bool present(const std::optional<std::string>& value) {
  return value && !value->empty();
}

WorkspaceControlError escapes(const fs::path& path) {
  return WorkspaceControlError::invalid_input("path escapes workspace and home: " + text::path_text(path));
}

// A filename is used as given, a skill name only as a slug: "Code Lint" gives "code-lint". A
// single word of Greek letters leaves an empty slug and falls through to skill_id. The result is
// still unchecked; put_skill passes it to ensure_plain_folder_name.
std::string folder_name_for(std::string_view skill_id, const UpsertSkillRequest& request) {
  if (present(request.filename)) return *request.filename;
  if (request.skill_name) {
    std::string slug = skill_folder_slug(*request.skill_name);
    if (!slug.empty()) return slug;
  }
  return std::string(skill_id);
}

EditResult<void> write_skill_file(const fs::path& folder, const std::vector<fs::path>& allowed,
                                  std::string_view bytes) {
  // The comparison uses the resolved path, so a folder that lies under an allowed root by its text
  // but leads elsewhere through a link is refused. One that cannot be resolved gets the same
  // error.
  const std::optional<fs::path> resolved = confined::canonical(folder);
  if (!resolved || !confined::within_any(*resolved, allowed)) return std::unexpected(escapes(folder));
  // Opens the path that was compared, not the one passed in.
  auto dir = confined::open_dir(*resolved, true);
  if (!dir) return std::unexpected(io_error(dir.error()));
  if (auto written = confined::replace_file_in(dir->get(), "SKILL.md", bytes); !written)
    return std::unexpected(io_error(written.error()));
  return {};
}

// The skill just written, as a new scan and a load of its base see it.
EditResult<ManagedSkillDto> read_back(const fs::path& workspace, const fs::path& base,
                                      const std::string& folder) {
  auto state = scan_roles_skills_state(workspace);
  if (!state) return std::unexpected(state.error());
  const std::string base_text = text::path_text(base);
  std::vector<std::string> linked_roles;
  std::optional<std::string> source;
  bool linked_found = false;
  for (const ManagedSkillDto& scanned : state->skills) {
    if (scanned.filename != folder) continue;
    // Links go by folder name, so the first match already has the roles, wherever it lies.
    if (!linked_found) {
      linked_roles = scanned.linked_roles;
      linked_found = true;
    }
    // The source also needs the same place. If "lint" is written to .agents/skills while
    // .claude/skills holds a "lint" too, the scan lists only the latter, and the source stays
    // empty although the roles are filled in.
    if (!source && scanned.dir_path == base_text) source = scanned.source;
  }

  // The base is loaded directly because the scan may list another root's skill of this name
  // instead. The label "local" is not passed on; the source comes from the scan.
  auto loaded = load_skills_from_dir(base, "local");
  if (!loaded) return std::unexpected(loaded.error());
  for (const RawSkill& skill : *loaded) {
    if (skill.folder_name != folder) continue;
    ManagedSkillDto dto;
    dto.filename = skill.folder_name;
    dto.name = skill.display_name;
    dto.invocation_name = skill.invocation_name;
    dto.content = skill.content;
    dto.description = extract_skill_description(skill.content, skill.display_name);
    dto.source = source;
    dto.dir_path = base_text;
    dto.linked_roles = std::move(linked_roles);
    dto.is_role_skill = false;
    return dto;
  }
  return std::unexpected(WorkspaceControlError::not_found("skill " + folder + " not found after write"));
}

}  // namespace

EditResult<ManagedSkillDto> put_skill(const fs::path& workspace, std::string_view skill_id,
                                      const UpsertSkillRequest& request) {
  const std::optional<fs::path> home = user_home();
  if (!home) return std::unexpected(home_not_found());

  fs::path base = workspace / ".agents/skills";
  if (present(request.dir_path)) {
    auto confined_base = confine_path(*request.dir_path, workspace, *home);
    if (!confined_base) return std::unexpected(confined_base.error());
    base = std::move(*confined_base);
  }
  // The name is checked before anything is created.
  const std::string folder = folder_name_for(skill_id, request);
  if (auto safe = ensure_plain_folder_name(folder); !safe) return std::unexpected(safe.error());
  const std::string title = present(request.skill_name) ? *request.skill_name : std::string(skill_id);

  // The folder name goes into the front matter and the title into the heading, so "Code Lint"
  // stored in "code-lint" keeps its spelling in the text.
  const std::string bytes = ensure_frontmatter(request.content, folder, title);
  // The check covers base / folder and not just the base, since that folder may already exist as a
  // link to another place.
  if (auto written = write_skill_file(base / folder, skill_write_roots(workspace, *home), bytes); !written)
    return std::unexpected(written.error());
  return read_back(workspace, base, folder);
}

EditResult<ApplyOutcome> delete_skill(const fs::path& workspace, std::string_view name,
                                      const std::optional<std::string>& dir_text) {
  const std::optional<fs::path> home = user_home();
  if (!home) return std::unexpected(home_not_found());
  // The name is joined to each holder below, so it has to be a plain folder name before any path
  // is built.
  if (auto safe = ensure_plain_folder_name(name); !safe) return std::unexpected(safe.error());

  std::vector<fs::path> holders;
  if (present(dir_text)) {
    auto holder = confine_path(*dir_text, workspace, *home);
    if (!holder) return std::unexpected(holder.error());
    holders.push_back(std::move(*holder));
  } else {
    // Without a given folder, the shared root is tried first, then the "skills" folder beside the
    // roles of each meta folder. Folders named by a configuration are not searched.
    holders.push_back(workspace / ".agents/skills");
    for (const fs::path& roles : meta_roles_dirs(workspace))
      holders.push_back(roles / "skills");
  }

  const std::string entry(name);
  const std::vector<fs::path> allowed = skill_delete_roots(workspace, *home);
  // A holder without the skill is passed over, but one that has it and resolves outside the
  // allowed roots ends the call with an error; later holders are then not tried.
  for (const fs::path& holder : holders) {
    std::error_code ignored;
    if (!fs::is_directory(holder / entry, ignored) ||
        !fs::is_regular_file(holder / entry / "SKILL.md", ignored))
      continue;
    const std::optional<fs::path> resolved = confined::canonical(holder);
    if (!resolved || !confined::within_any(*resolved, allowed))
      return std::unexpected(escapes(holder / entry));
    auto dir = confined::open_dir(*resolved, false);
    if (!dir) return std::unexpected(io_error(dir.error()));
    // Checked again through the descriptor: the folder removed is the one
    // inside the allowed place, and it is still a skill.
    if (!confined::holds_marker(dir->get(), entry, "SKILL.md")) continue;
    if (auto removed = confined::remove_entry(dir->get(), entry); !removed)
      return std::unexpected(io_error(removed.error()));
    // One call removes one skill: if two holders have the name, the second keeps its copy.
    return ApplyOutcome::ReloadRequired;
  }
  return std::unexpected(WorkspaceControlError::not_found("skill " + entry + " not found"));
}

}  // namespace keshd::workspace::roles_skills
