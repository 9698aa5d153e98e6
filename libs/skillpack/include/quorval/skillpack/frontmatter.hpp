#pragma once

// The registry stamp: the fields a team install writes into a skill's
// SKILL.md front matter.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorval/skillpack/io_error.hpp"
#include "quorval/types/skill_frontmatter.hpp"

namespace quorval::skillpack::frontmatter {

struct RegistryFrontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> category;
  std::optional<std::string> when_to_use;
  std::optional<std::string> when_not_to_use;
  std::optional<std::vector<std::string>> requires_;  // key "requires"
  std::int64_t version = 0;
};

// The order in which the registry keys are written.
const std::vector<std::string>& registry_key_order();

// The update for one text field: its trimmed text, or removal when absent
// or blank.
std::optional<types::skill_frontmatter::FrontmatterValue> scalar(const std::optional<std::string>& text);

// Rewrites the front matter of <folder>/SKILL.md with the registry fields
// and "source: team", keeping other fields and the body. False when the
// folder has no SKILL.md. The file is replaced atomically.
std::expected<bool, IoError> write_registry_frontmatter(const std::filesystem::path& skill_folder,
                                                        const RegistryFrontmatter& fields);

}  // namespace quorval::skillpack::frontmatter
