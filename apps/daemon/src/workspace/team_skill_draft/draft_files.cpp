/*
 * Opens an entry of a draft folder relative to the folder's descriptor, one component at a time,
 * and reads the install record that way. open_in_draft keeps three outcomes apart: an open
 * descriptor, nothing there, and an error, with links reported by their path. read_draft_origin
 * folds the last two into "no record".
 */
#include "workspace/team_skill_draft/draft_files.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "quorval/fileio/at.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

namespace at = quorval::fileio::at;
using managed_skill_writer::ManagedSkillError;
using managed_skill_writer::ManagedSkillErrorCode;

constexpr std::size_t kMaxOriginBytes = 16 * 1024 * 1024;

// "a/b/c" -> {"a", "b", "c"}.
std::vector<std::string> components(std::string_view rel) {
  // The result holds at least one name, even for an empty path, so open_in_draft may take the last
  // one and subtract 1 from the size.
  std::vector<std::string> names;
  while (true) {
    const std::size_t slash = rel.find('/');
    names.emplace_back(rel.substr(0, slash));
    if (slash == std::string_view::npos) return names;
    rel.remove_prefix(slash + 1);
  }
}

std::unexpected<ManagedSkillError> symlink_failure(const std::filesystem::path& draft,
                                                   std::span<const std::string> names) {
  std::filesystem::path shown = draft;
  for (const std::string& name : names)
    shown /= name;
  return std::unexpected(
      ManagedSkillError::make(ManagedSkillErrorCode::InvalidSkillFilePath,
                              "symlinks are not allowed in skill packs: " + text::path_text(shown)));
}

}  // namespace

SkillResult<std::optional<quorval::fileio::UniqueFd>> open_in_draft(const OpenDir& draft,
                                                                    std::string_view rel) {
  const std::vector<std::string> names = components(rel);
  const std::span<const std::string> folders(names.data(), names.size() - 1);
  auto dir = at::walk(draft.fd.get(), folders);
  if (!dir) {
    const std::error_code error = dir.error().code;
    if (error == std::errc::too_many_symbolic_link_levels) {
      // The index is that of the component that failed: for "a/b/c" with b a link it is 1, so the
      // first two names are shown and the message ends in "a/b".
      return symlink_failure(draft.path, folders.first(dir.error().index + 1));
    }
    // Something on the way is missing or not a folder: nothing to open.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
      return std::nullopt;
    return std::unexpected(managed_skill_writer::io_managed(error));
  }
  const std::string& name = names.back();
  // Asked before opening so that a link gets the message with its path and a missing file gives
  // none, instead of both surfacing as plain open errors.
  auto kind = at::kind_of(dir->get(), name);
  if (!kind) return std::unexpected(managed_skill_writer::io_managed(kind.error()));
  if (*kind == at::Kind::Symlink) return symlink_failure(draft.path, names);
  if (*kind == at::Kind::Missing) return std::nullopt;
  auto file = at::open_file(dir->get(), name);
  if (!file) return std::unexpected(managed_skill_writer::io_managed(file.error()));
  return std::optional(std::move(*file));
}

std::optional<quorval::skillpack::origin::SkillOrigin> read_draft_origin(const OpenDir& draft) {
  auto file = open_in_draft(draft, ".dunmire/origin.json");
  if (!file || !*file) return std::nullopt;
  auto text = at::read_regular((*file)->get(), kMaxOriginBytes);
  if (!text) return std::nullopt;
  return quorval::skillpack::origin::parse_origin_json(*text);
}

}  // namespace keshd::workspace::team_skill_draft
