/*
 * Reads a workspace's roles and skills from disk and joins them into one state. The roles are
 * collected first, then the skills of the fixed skill roots, then those kept beside the roles, and
 * the three lists are linked, sorted and counted together at the end. Each step hands on a full
 * list or the first error, so the joining step sees complete lists only. Within each scan a folder
 * name is kept once, but a root skill and a role skill of the same name can both appear, because
 * the final list is keyed by place.
 */
#include "workspace/roles_skills/scan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
#include "workspace/managed_skill_writer/inherent_skill.hpp"
#include "workspace/roles_skills/io_errors.hpp"
#include "workspace/roles_skills/role_markdown.hpp"
#include "workspace/roles_skills/role_roots.hpp"
#include "workspace/roles_skills/skill_markdown.hpp"
#include "workspace/user_home.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;
using control::WorkspaceControlError;

// A ROLE.md or SKILL.md is a page of instructions; anything bigger is not one.
constexpr std::size_t kMaxMarkdownBytes = 16 * 1024 * 1024;

// An error counts as "no", so a root that is missing or cannot be examined is skipped by the
// callers and does not end the scan.
bool is_dir(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool is_regular(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Callers test is_regular first, so a failure here concerns a file that was just seen, and they
// end the scan with it.
ScanResult<std::string> read_markdown(const fs::path& path) {
  auto text = quorval::fileio::read_text(path, {.max_bytes = kMaxMarkdownBytes});
  if (!text) return std::unexpected(io_error(text.error()));
  return std::move(*text);
}

// A listed sub-folder: its path and its name, which is UTF-8.
struct Folder {
  fs::path path;
  std::string name;
};

// The sub-folders of `dir` (links followed) with UTF-8 names, in listing order.
ScanResult<std::vector<Folder>> list_folders(const fs::path& dir) {
  std::vector<Folder> out;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return std::unexpected(io_error(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(io_error(error));
    std::error_code kind_error;
    // An entry whose kind cannot be read counts as no folder. Its error has a variable of its own
    // so that it is not mistaken for a failure of the listing.
    if (!it->is_directory(kind_error)) continue;
    std::string name = it->path().filename().native();
    if (!quorval::types::text::is_valid_utf8(name)) continue;
    out.push_back({it->path(), std::move(name)});
  }
  // A failed increment makes the iterator equal to the end iterator, so the loop stops as if it
  // were done. This check tells a broken listing from a complete one.
  if (error) return std::unexpected(io_error(error));
  return out;
}

// The holder's name becomes a prefix for grouped skills: "lint" held by ".claude/skills" stays
// "lint", while "lint" held by ".claude/skills/code" becomes "code/lint".
std::string invocation_name(const fs::path& holder, const std::string& name) {
  const std::string last = holder.filename().native();
  if (last.empty() || last == "skills" || !quorval::types::text::is_valid_utf8(last)) return name;
  return last + "/" + name;
}

ScanResult<std::vector<RoleRecordDto>> scan_roles(const std::vector<fs::path>& roots) {
  std::vector<RoleRecordDto> roles;
  std::set<std::string> taken;
  for (const fs::path& root : roots) {
    if (!is_dir(root)) continue;
    auto folders = list_folders(root);
    if (!folders) return std::unexpected(folders.error());
    for (const Folder& folder : *folders) {
      // The "skills" folder of a root is what scan_role_skills reads, so it is not taken for a
      // role.
      if (folder.name == "skills" || taken.contains(folder.name)) continue;
      const fs::path file = folder.path / "ROLE.md";
      if (!is_regular(file)) continue;
      auto text = read_markdown(file);
      if (!text) return std::unexpected(text.error());
      roles.push_back(parse_role_markdown(*text, folder.name, text::path_text(file)));
      // The name is taken only once a ROLE.md has been read, so an "editor" folder without one
      // does not hide "editor" in a later root.
      taken.insert(folder.name);
    }
  }
  // Directory listings come in no fixed order, so the roles are sorted by slug; equal slugs keep
  // the order in which they were found.
  std::stable_sort(roles.begin(), roles.end(),
                   [](const RoleRecordDto& a, const RoleRecordDto& b) { return a.slug < b.slug; });
  return roles;
}

// The table holds the current winner for each folder name, and `order` remembers when a name was
// first seen, since the map alone would give the skills back sorted by name.
ScanResult<std::vector<RawSkill>> scan_skill_roots(const fs::path& workspace, const fs::path& home) {
  struct Ranked {
    unsigned rank;
    RawSkill skill;
  };
  std::map<std::string, Ranked> table;
  std::vector<std::string> order;  // folder names in the order first found
  for (const SkillDirSpec& spec : skill_roots(workspace, home)) {
    auto loaded = load_skills_from_dir(spec.root, spec.label);
    if (!loaded) return std::unexpected(loaded.error());
    for (RawSkill& skill : *loaded) {
      // A built-in name replaces the label of whichever root holds it.
      if (managed_skill_writer::is_inherent_skill(skill.folder_name)) skill.source = "builtin";
      auto found = table.find(skill.folder_name);
      if (found == table.end()) {
        // Copied first, because the skill that owns the name is moved into the table below.
        std::string name = skill.folder_name;
        order.push_back(name);
        table.emplace(std::move(name), Ranked{spec.rank, std::move(skill)});
      } else if (spec.rank < found->second.rank) {
        // Only a strictly lower rank replaces a skill. Two skills of one root have equal ranks, so
        // if "lint" lies both directly in the root and inside a group folder, the one loaded first
        // stays.
        found->second = Ranked{spec.rank, std::move(skill)};
      }
    }
  }
  std::vector<RawSkill> out;
  for (const std::string& name : order)
    out.push_back(std::move(table.at(name).skill));
  return out;
}

ScanResult<std::vector<RawSkill>> scan_role_skills(const std::vector<fs::path>& roots) {
  std::vector<RawSkill> out;
  std::set<std::string> taken;
  for (const fs::path& root : roots) {
    const fs::path skills_dir = root / "skills";
    if (!is_dir(skills_dir)) continue;
    auto folders = list_folders(skills_dir);
    if (!folders) return std::unexpected(folders.error());
    for (const Folder& folder : *folders) {
      // The first root wins, so with the order of role_roots the workspace's meta folders come
      // before configured ones.
      if (taken.contains(folder.name)) continue;
      const fs::path file = folder.path / "SKILL.md";
      if (!is_regular(file)) continue;
      auto text = read_markdown(file);
      if (!text) return std::unexpected(text.error());
      taken.insert(folder.name);
      // All three names are the folder name; unlike try_load_skill_from_root, this does not look
      // in the text for a display name.
      out.push_back({folder.name, folder.name, folder.name, std::move(*text), "local",
                     text::path_text(skills_dir), true});
    }
  }
  return out;
}

ManagedSkillDto to_dto(const RawSkill& skill, const std::map<std::string, std::vector<std::string>>& usage) {
  ManagedSkillDto dto;
  dto.filename = skill.folder_name;
  dto.name = skill.display_name;
  dto.invocation_name = skill.invocation_name;
  dto.content = skill.content;
  dto.description = extract_skill_description(skill.content, skill.display_name);
  dto.source = skill.source;
  dto.dir_path = skill.dir_path;
  // Roles link skills by folder name alone, so skills of one name in different places get the same
  // roles.
  if (auto found = usage.find(skill.folder_name); found != usage.end()) dto.linked_roles = found->second;
  dto.is_role_skill = skill.is_role_skill;
  return dto;
}

// The links are gathered before any skill is converted, because to_dto looks up its roles in
// role_usage_by_skill.
RolesSkillsStateDto assemble(std::vector<RoleRecordDto> roles, const std::vector<RawSkill>& root_skills,
                             const std::vector<RawSkill>& role_skills) {
  RolesSkillsStateDto state;
  for (const RoleRecordDto& role : roles) {
    // Indexing creates the entry, so a role without links still appears, with an empty list.
    std::vector<std::string>& names = state.skill_names_by_role[role.slug];
    for (const RoleSkillLinkDto& link : role.role_skills) {
      names.push_back(link.name);
      state.role_usage_by_skill[link.name].push_back(role.slug);
    }
  }

  std::map<std::string, ManagedSkillDto> by_place;
  // Role skills come second and replace a root skill at the same place. With ".claude" as a
  // configured path, <workspace>/.claude/skills is read by both scans, and its skills end up once,
  // as role skills.
  for (const auto* group : {&root_skills, &role_skills}) {
    for (const RawSkill& skill : *group)
      by_place.insert_or_assign(skill.dir_path + ":" + skill.folder_name,
                                to_dto(skill, state.role_usage_by_skill));
  }
  for (auto& [place, skill] : by_place)
    state.skills.push_back(std::move(skill));
  // Root skills go before role skills, each group by folder name; equal names keep the map's
  // order, which follows the folder path.
  std::stable_sort(state.skills.begin(), state.skills.end(),
                   [](const ManagedSkillDto& a, const ManagedSkillDto& b) {
                     if (a.is_role_skill != b.is_role_skill) return !a.is_role_skill;
                     return a.filename < b.filename;
                   });

  // Counts distinct names that a role links and a listed skill bears. A link to a skill that was
  // not found adds nothing.
  std::uint64_t linked = 0;
  for (const auto& [name, users] : state.role_usage_by_skill) {
    const bool held = std::any_of(state.skills.begin(), state.skills.end(),
                                  [&](const ManagedSkillDto& skill) { return skill.filename == name; });
    if (held) ++linked;
  }
  state.metrics.roles_count = roles.size();
  state.metrics.skills_count = state.skills.size();
  state.metrics.linked_skills_count = linked;
  state.metrics.unlinked_skills_count = state.skills.size() > linked ? state.skills.size() - linked : 0;
  // Moved last, because roles.size() is still needed for the metrics above.
  state.roles = std::move(roles);
  return state;
}

}  // namespace

// The ranks decide who wins a name; the order of this list decides the order in which the roots
// are read and names are first found.
std::vector<SkillDirSpec> skill_roots(const fs::path& workspace, const fs::path& home) {
  return {
      {workspace / ".claude/skills", "claude", 1},
      {home_join(home, ".agents/skills"), "global-agent", 2},
      {workspace / ".agents/skills", "shared", 3},
      {home_join(home, ".claude/skills"), "global-claude", 5},
  };
}

ScanResult<std::optional<RawSkill>> try_load_skill_from_root(const fs::path& folder, const std::string& name,
                                                             const fs::path& holder,
                                                             const std::string& label) {
  const fs::path file = folder / "SKILL.md";
  if (!is_regular(file)) return std::optional<RawSkill>();
  auto text = read_markdown(file);
  if (!text) return std::unexpected(text.error());
  RawSkill skill;
  skill.folder_name = name;
  skill.display_name = extract_skill_name(*text, name);
  skill.invocation_name = invocation_name(holder, name);
  skill.content = std::move(*text);
  skill.source = label;
  // This is the holder and not the skill's own folder, so dir_path and folder_name together locate
  // a skill; assemble builds its key from the two.
  skill.dir_path = text::path_text(holder);
  return std::optional<RawSkill>(std::move(skill));
}

ScanResult<std::vector<RawSkill>> load_skills_from_dir(const fs::path& root, const std::string& label) {
  std::vector<RawSkill> out;
  if (!is_dir(root)) return out;
  auto folders = list_folders(root);
  if (!folders) return std::unexpected(folders.error());
  for (const Folder& folder : *folders) {
    auto skill = try_load_skill_from_root(folder.path, folder.name, root, label);
    if (!skill) return std::unexpected(skill.error());
    if (*skill) {
      out.push_back(std::move(**skill));
      continue;
    }
    // A folder without SKILL.md may group skills one level deeper, no further.
    auto inner = list_folders(folder.path);
    // A group folder that cannot be listed ends the whole load, even if other skills were already
    // found.
    if (!inner) return std::unexpected(inner.error());
    for (const Folder& sub : *inner) {
      // The group folder is passed as the holder, so the nested skill gets the group's path as its
      // dir_path and the group's name as its prefix.
      auto nested = try_load_skill_from_root(sub.path, sub.name, folder.path, label);
      if (!nested) return std::unexpected(nested.error());
      if (*nested) out.push_back(std::move(**nested));
    }
  }
  return out;
}

ScanResult<RolesSkillsStateDto> scan_roles_skills_state(const fs::path& workspace) {
  const std::optional<fs::path> home = user_home();
  if (!home) return std::unexpected(home_not_found());
  auto roles = scan_roles(role_roots(workspace, home));
  if (!roles) return std::unexpected(roles.error());
  auto root_skills = scan_skill_roots(workspace, *home);
  if (!root_skills) return std::unexpected(root_skills.error());
  auto role_skills = scan_role_skills(role_roots(workspace, home));
  if (!role_skills) return std::unexpected(role_skills.error());
  return assemble(std::move(*roles), *root_skills, *role_skills);
}

// A missing home gives an empty list here, not an error as in scan_roles_skills_state.
std::vector<fs::path> team_skill_roots() {
  const std::optional<fs::path> home = user_home();
  if (!home) return {};
  fs::path root = home_join(*home, ".agents/skills");
  if (!is_dir(root)) return {};
  return {root};
}

}  // namespace keshd::workspace::roles_skills
