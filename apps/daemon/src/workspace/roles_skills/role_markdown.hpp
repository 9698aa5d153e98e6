#pragma once

// Reading a ROLE.md into its record. Never fails: malformed front matter or
// missing sections give defaults.
//
// Format: CR LF is read as LF. Front matter is present when the text begins
// with "---\n" and "\n---" follows after those four characters; its lines
// are "key: value" (split at the first colon, both trimmed, quotes kept;
// "name" and "description" are read, the last line of a key wins). The body
// is what follows the closing "\n---", leading line feeds removed (the whole
// text without front matter). Sections are "## <Name>" blocks of the body.

#include <string>
#include <string_view>

#include "workspace/roles_skills/records.hpp"

namespace keshd::workspace::roles_skills {

RoleRecordDto parse_role_markdown(std::string_view text, std::string_view slug, std::string_view file_path);

// The text under "## <name>" (the heading matched trimmed and ignoring ASCII
// case) up to the next line that begins with "## "; a repeat of the heading
// inside is skipped. Lines joined with "\n", trimmed; empty when absent.
std::string get_section(std::string_view markdown, std::string_view name);

}  // namespace keshd::workspace::roles_skills
