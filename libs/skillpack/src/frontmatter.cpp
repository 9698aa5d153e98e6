/*
 * Stamps a skill's SKILL.md with its registry fields. write_registry_frontmatter reads the file,
 * turns the fields into a list of updates in which an empty value removes the key, lets
 * write_frontmatter merge them into the text, and replaces the file through its resolved path.
 */
#include "quorval/skillpack/frontmatter.hpp"

#include <sys/stat.h>

#include "posix_file.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/skillpack/package_index.hpp"

namespace quorval::skillpack::frontmatter {

namespace fs = std::filesystem;
namespace sf = types::skill_frontmatter;

const std::vector<std::string>& registry_key_order() {
  static const std::vector<std::string> order = {"name",     "description", "owner",
                                                 "category", "when_to_use", "when_not_to_use",
                                                 "requires", "version",     "source"};
  return order;
}

// "  tools " gives "tools"; a text of only white space gives nullopt, so a blank never ends up as
// an empty value in the file.
std::optional<sf::FrontmatterValue> scalar(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = sf::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return sf::Scalar{std::string(trimmed)};
}

std::expected<bool, IoError> write_registry_frontmatter(const fs::path& skill_folder,
                                                        const RegistryFrontmatter& fields) {
  const fs::path skill_file = skill_folder / package_index::kSkillFileName;
  const auto metadata = stat_path(skill_file);
  // A missing file, a failed stat and a folder of that name are all reported as false, not as an
  // error.
  if (!metadata || !S_ISREG(metadata->st_mode)) return false;
  const auto text = fileio::read_file(skill_file);
  if (!text) return std::unexpected(io_error_of(text.error()));

  // An empty list counts as absent, so the key is removed rather than written with nothing in it.
  std::optional<sf::FrontmatterValue> requires_value;
  if (fields.requires_ && !fields.requires_->empty()) requires_value = sf::List{*fields.requires_};
  // The last two entries have no removal case: a version left at its default is written as "0".
  const std::vector<sf::FrontmatterUpdate> updates = {
      {"name", scalar(fields.name)},
      {"description", scalar(fields.description)},
      {"owner", scalar(fields.owner)},
      {"category", scalar(fields.category)},
      {"when_to_use", scalar(fields.when_to_use)},
      {"when_not_to_use", scalar(fields.when_not_to_use)},
      {"requires", requires_value},
      {"version", sf::Scalar{std::to_string(fields.version)}},
      {"source", sf::Scalar{"team"}},
  };
  const std::string rewritten = sf::write_frontmatter(*text, updates, registry_key_order());
  // A linked skill file is rewritten at its target and the link stays; the
  // file keeps its permission bits.
  std::error_code ec;
  const fs::path target = fs::canonical(skill_file, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  if (auto replaced = fileio::replace_file(target, rewritten, {.keep_existing_mode = true}); !replaced) {
    return std::unexpected(IoError::from_code(replaced.error()));
  }
  return true;
}

}  // namespace quorval::skillpack::frontmatter
