#include "workspace/team_skill_draft/draft_files.hpp"

#include "core/text.hpp"
#include "workspace/managed_skill_writer/dir_ops.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

namespace dir_ops = managed_skill_writer::dir_ops;
using managed_skill_writer::ManagedSkillError;
using managed_skill_writer::ManagedSkillErrorCode;

constexpr std::size_t kMaxOriginBytes = 16 * 1024 * 1024;

}  // namespace

SkillResult<std::optional<quorval::fileio::UniqueFd>> open_in_draft(const OpenDir& draft,
                                                                    std::string_view rel) {
  auto current = dir_ops::duplicate(draft.fd.get());
  if (!current) return std::unexpected(managed_skill_writer::io_managed(current.error()));
  std::filesystem::path shown = draft.path;
  while (true) {
    const std::size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    shown /= name;
    auto kind = dir_ops::kind_at(current->get(), name);
    if (!kind) return std::unexpected(managed_skill_writer::io_managed(kind.error()));
    if (*kind == dir_ops::Kind::Symlink) {
      return std::unexpected(
          ManagedSkillError::make(ManagedSkillErrorCode::InvalidSkillFilePath,
                                  "symlinks are not allowed in skill packs: " + text::path_text(shown)));
    }
    if (*kind == dir_ops::Kind::Missing) return std::nullopt;
    if (slash == std::string_view::npos) {
      auto file = dir_ops::open_file_at(current->get(), name);
      if (!file) return std::unexpected(managed_skill_writer::io_managed(file.error()));
      return std::optional(std::move(*file));
    }
    if (*kind != dir_ops::Kind::Directory) return std::nullopt;
    auto next = dir_ops::open_dir_at(current->get(), name);
    if (!next) return std::unexpected(managed_skill_writer::io_managed(next.error()));
    current = std::move(next);
    rel.remove_prefix(slash + 1);
  }
}

std::optional<quorval::skillpack::origin::SkillOrigin> read_draft_origin(const OpenDir& draft) {
  auto file = open_in_draft(draft, ".dunmire/origin.json");
  if (!file || !*file) return std::nullopt;
  auto text = dir_ops::read_regular((*file)->get(), kMaxOriginBytes);
  if (!text) return std::nullopt;
  return quorval::skillpack::origin::parse_origin_json(*text);
}

}  // namespace keshd::workspace::team_skill_draft
