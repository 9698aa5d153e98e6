#pragma once

// How agents are told to make skills: through `keshd skill`, never by writing
// skill folders by hand. One fixed text, shared by everything that hands it
// to agents: appended once to a workspace's system prompt, kept as a file in
// the workspace's meta folder, and passed to agent hosts in their environment.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace keshd::workspace::skill_creation_policy {

// 13 lines joined by line feeds, no line feed after the last.
inline constexpr std::string_view kSkillCreationPolicy =
    "Quorval skill creation policy:\n"
    "- Skills are managed with `keshd skill` (start with `keshd skill --help`).\n"
    "- To create a normal reusable skill, write its folder (SKILL.md plus files) anywhere,\n"
    "  e.g. /tmp/<slug>, then run `keshd skill create <slug> --from-dir <folder>`.\n"
    "- New normal skills are stored under ~/.agents/skills/<slug>/.\n"
    "- Do not create normal skills under .opencode/skills, .pi/skills, or .claude/skills.\n"
    "- Do not overwrite an existing or built-in skill.\n"
    "- To find a marketplace skill, use `keshd skill market search <query>`. To add one to the team,\n"
    "  use `keshd skill market adopt <slug> --install` (or `adopt`, then `keshd skill team install <slug> "
    "--version <n>`).\n"
    "- To edit an installed team Skill, use `keshd skill team draft show|push`.\n"
    "  Draft edits stay on this machine until published from the team Skills page.\n"
    "  Tell the user: new sessions use the draft; other members are unaffected until publish.\n"
    "- Role-specific skills must continue through the role-management workflow.";

// The policy's first line: a prompt holding it already carries the policy.
inline constexpr std::string_view kPolicyMarker = "Quorval skill creation policy:";

// Where the policy file lies inside the workspace's meta folder (".<brand>").
inline constexpr std::string_view kPolicyFile = "instructions/skill-creation-policy.txt";

// The prompt unchanged when it holds the marker anywhere; the policy alone
// for a blank prompt; else the prompt, two line feeds and the policy.
std::string append_policy_to_prompt(std::string_view prompt);

enum class PolicyFileErrorKind {
  CreateDir,         // "create instructions dir: <system error>"
  Write,             // "write skill creation policy: <system error>"
  OutsideWorkspace,  // a symbolic link on the way leads out of the workspace
};

struct PolicyFileError {
  PolicyFileErrorKind kind;
  std::string message;
};

// Keeps the policy in <workspace>/.<brand>/instructions/skill-creation-policy.txt,
// creating the folders it needs. A file that already holds exactly the policy
// is left alone (its modification time too); anything else there is replaced
// atomically. Every folder on the way and the file itself must resolve inside
// the workspace: a symbolic link that leads out of it is refused, and nothing
// outside is created or written. Callers treat a failure as a warning.
std::expected<void, PolicyFileError> materialize_policy_file(const std::filesystem::path& workspace);

}  // namespace keshd::workspace::skill_creation_policy
