#include "workspace/managed_skill_writer/skills_root.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/text.hpp"
#include "quorval/fileio/at.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
namespace at = quorval::fileio::at;

bool strictly_inside(const std::string& folder, const std::string& path) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

fs::path SkillsRoot::location(const fs::path& home) {
  return home / ".agents" / "skills";
}

SkillResult<SkillsRoot> SkillsRoot::open(const fs::path& home, bool create) {
  auto current = at::open_dir_path(home);
  if (!current) return std::unexpected(io_managed(current.error()));
  auto home_real = at::real_path_of(current->get());
  if (!home_real) return std::unexpected(io_managed(home_real.error()));

  std::string real;
  for (const std::string name : {".agents", "skills"}) {
    if (create) {
      // mkdirat on a link (even a dangling one) fails with EEXIST, so nothing
      // is ever created at a link's target.
      if (auto made = at::make_dir(current->get(), name); !made && made.error() != std::errc::file_exists) {
        return std::unexpected(io_managed(made.error()));
      }
    }
    // Links are followed here on purpose: a skills folder may be a link to
    // another place in the home folder. Where it really lies is checked on
    // the descriptor.
    auto next = at::open_dir(current->get(), name, {.follow_link = true});
    if (!next) return std::unexpected(io_managed(next.error()));
    current = std::move(next);
    auto resolved = at::real_path_of(current->get());
    if (!resolved) return std::unexpected(io_managed(resolved.error()));
    if (!strictly_inside(*home_real, *resolved)) {
      return std::unexpected(ManagedSkillError::make(
          ManagedSkillErrorCode::InvalidSkillFilePath,
          "skills folder resolves outside the home folder: " + text::path_text(location(home))));
    }
    real = std::move(*resolved);
  }
  return SkillsRoot(fs::path(real), std::move(*current));
}

std::string fresh_name(std::string_view prefix) {
  thread_local boost::uuids::random_generator generate;
  return std::string(prefix) + boost::uuids::to_string(generate());
}

}  // namespace keshd::workspace::managed_skill_writer
