/*
 * Builds the file listing of a draft from the package index, which decides what is published and
 * what is ignored. Sizes are gathered for all files first, then turned into entries, warnings and
 * a total. A failed index or a single failed stat ends the call with an error, so there is no
 * partial listing.
 */
#include "workspace/team_skill_draft/listing.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "quorval/skillpack/package_index.hpp"

namespace keshd::workspace::team_skill_draft {

namespace mw = managed_skill_writer;

managed_skill_writer::SkillResult<PackListing> list_pack_files(const std::filesystem::path& draft) {
  auto index = quorval::skillpack::package_index::build_package_index(draft);
  if (!index) {
    return std::unexpected(
        mw::ManagedSkillError::make(mw::ManagedSkillErrorCode::SkillWriteFailed, index.error().message));
  }

  std::vector<ListedPackFile> listed;
  for (const std::string& path : index->files) {
    if (path == mw::kSkillFile) continue;
    struct stat status {};
    const std::filesystem::path file = draft / path;
    if (::stat(file.c_str(), &status) != 0)
      return std::unexpected(mw::io_managed({errno, std::system_category()}));
    listed.push_back(ListedPackFile{path, static_cast<std::uint64_t>(status.st_size)});
  }

  PackListing listing;
  // SKILL.md is not in the list but counts toward the limit: with a limit of N, N listed files
  // make N + 1.
  if (listed.size() >= mw::kMaxPackFiles) {
    listing.warnings.push_back("pack has " + std::to_string(listed.size() + 1) + " files (limit " +
                               std::to_string(mw::kMaxPackFiles) + "); publish will be rejected");
  }
  if (!index->ignored.empty()) {
    listing.warnings.push_back(std::to_string(index->ignored.size()) +
                               " files excluded from the publish pack by ignore rules");
  }
  for (ListedPackFile& file : listed) {
    DraftPackFile entry;
    entry.size = file.size;
    if (file.size > mw::kMaxFileBytes) {
      entry.omitted = "too_large";
      entry.hint = "use read_draft_file with path " + file.path + " (publish will reject this file)";
    }
    // Moved only after the hint has used the path; earlier, the hint would name an empty one.
    entry.path = std::move(file.path);
    // The total stops at the 64-bit maximum instead of wrapping to a small number.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - listing.total_bytes;
    listing.total_bytes =
        file.size > room ? std::numeric_limits<std::uint64_t>::max() : listing.total_bytes + file.size;
    listing.entries.push_back(std::move(entry));
  }
  listing.excluded = index->ignored.size();
  return listing;
}

}  // namespace keshd::workspace::team_skill_draft
