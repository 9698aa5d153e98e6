/*
 * Creates, updates and reads a user's skill packs. The request is checked on its own first, then
 * the skills folder is opened and any existing pack decides whether the call is allowed; only then
 * is a change staged. A create fills and publishes its staging folder here, while an update hands
 * its change to replace_pack. A successful call ends in answer() with the digest of the pack's
 * content.
 */
#include "workspace/managed_skill_writer/packs.hpp"

#include <sys/stat.h>

#include "core/text.hpp"
#include "quorval/types/skill_frontmatter.hpp"
#include "workspace/managed_skill_writer/inherent_skill.hpp"
#include "workspace/managed_skill_writer/replace.hpp"
#include "workspace/managed_skill_writer/skills_root.hpp"
#include "workspace/managed_skill_writer/staging.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
using Code = ManagedSkillErrorCode;

// Each operation runs this before it joins the slug to a path. The refused text is shown quoted
// because it can hold anything.
SkillResult<void> check_slug(std::string_view slug) {
  if (!is_valid_slug(slug)) return fail(Code::InvalidSkillSlug, "invalid slug " + text::debug_quoted(slug));
  return {};
}

// stat follows links, so a link to a folder passes here and is left for reject_symlink to refuse.
// Any stat failure, not just a missing entry, counts as no folder.
bool is_folder(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Normalises, decodes and size-checks the request's files, the running
// total starting at `total`.
SkillResult<std::vector<PackFile>> check_files(const std::vector<PackFileInput>& inputs,
                                               std::uint64_t total) {
  std::vector<PackFile> files;
  files.reserve(inputs.size());
  for (const PackFileInput& input : inputs) {
    auto rel = normalize_pack_rel_path(input.path);
    if (!rel) return std::unexpected(rel.error());
    // Compared after normalisation, so two spellings that normalise to one path are refused
    // instead of the later file overwriting the earlier.
    for (const PackFile& earlier : files) {
      if (earlier.first == *rel) return fail(Code::InvalidSkillFilePath, "duplicate pack file path " + *rel);
    }
    auto bytes = decode_pack_file(input);
    if (!bytes) return std::unexpected(bytes.error());
    // The limit applies to the decoded bytes, so base64 input is measured by what will be written,
    // not by its longer text.
    if (bytes->size() > kMaxFileBytes)
      return fail(Code::SkillPackTooLarge, "file " + *rel + " exceeds size limit");
    total += bytes->size();
    // Checked per file, so decoding stops at the first one that goes over. With a start of 100 and
    // files of 20 and 30 bytes, the total goes 120, 150; landing exactly on the limit passes.
    if (total > kMaxPackBytes) return fail(Code::SkillPackTooLarge, "skill pack exceeds total size limit");
    files.emplace_back(std::move(*rel), std::move(*bytes));
  }
  return files;
}

// The path is the one under home as given, even when the skills folder is a link, so it can differ
// from the resolved root->path() the work was done in.
ManageSkillResponse answer(const fs::path& home, std::string_view slug, bool created, std::string digest) {
  ManageSkillResponse response;
  response.slug = std::string(slug);
  response.path = text::path_text(SkillsRoot::location(home) / slug);
  response.created = created;
  response.runtime_activation = RuntimeActivation::NextStart;
  response.digest = std::move(digest);
  return response;
}

// Why a create onto an existing entry is refused.
ManagedSkillError existing_pack_error(const fs::path& pack, const std::string& slug,
                                      const ClaimedTeamContext& team) {
  // The order picks the reason the caller sees: a link first, then built-in, team-managed, unknown
  // ownership, and plain existence last. A claimed team that does not list the slug ends in the
  // last case.
  if (auto checked = reject_symlink(pack); !checked) return checked.error();
  if (is_inherent_skill(slug)) {
    return ManagedSkillError::make(Code::BuiltinSkillReadOnly,
                                   "built-in skill " + slug + " cannot be overwritten");
  }
  if (team.state() == ClaimedTeamContext::State::Claimed && team.manages(slug)) {
    return ManagedSkillError::make(Code::TeamSkillReadOnly,
                                   "team-managed skill " + slug + " cannot be overwritten");
  }
  if (team.state() == ClaimedTeamContext::State::OwnershipUnknown) {
    return ManagedSkillError::make(
        Code::SkillOwnershipUnavailable,
        "team skill ownership could not be verified; create refused for existing skill");
  }
  return ManagedSkillError::make(Code::SkillAlreadyExists,
                                 "skill " + slug + " already exists and was not overwritten");
}

}  // namespace

bool ClaimedTeamContext::manages(std::string_view slug) const {
  return slugs_.contains(std::string(slug));
}

// Unclaimed passes for every slug, and Claimed for slugs outside the set. Unknown ownership has to
// refuse them all: its set is empty, so a lookup would let a team skill through.
SkillResult<void> ClaimedTeamContext::check_update(std::string_view slug) const {
  if (state_ == State::Claimed && manages(slug)) {
    return fail(Code::TeamSkillReadOnly, "team-managed skills are read-only here");
  }
  if (state_ == State::OwnershipUnknown) {
    return fail(Code::SkillOwnershipUnavailable,
                "team skill ownership could not be verified; update refused");
  }
  return {};
}

// The team state matters only when the slug is taken; a free slug is created whatever it is.
SkillResult<ManageSkillResponse> create_pack(const fs::path& home, const CreatePackRequest& request,
                                             const ClaimedTeamContext& team) {
  const std::string& slug = request.slug;
  if (auto checked = check_slug(slug); !checked) return std::unexpected(checked.error());
  if (auto checked = validate_strict_frontmatter(request.content, slug); !checked) {
    return std::unexpected(checked.error());
  }
  if (request.content.size() > kMaxFileBytes)
    return fail(Code::SkillPackTooLarge, "SKILL.md exceeds size limit");
  // SKILL.md counts towards the pack size, so the total starts at its length.
  auto files = check_files(request.files, request.content.size());
  if (!files) return std::unexpected(files.error());
  // One place is kept for the SKILL.md written from content: were the limit 10, 9 further files
  // would pass and a 10th would be refused.
  if (files->size() > kMaxPackFiles - 1) {
    return fail(Code::SkillPackTooLarge, "skill pack exceeds file count limit");
  }

  auto root = SkillsRoot::open(home, /*create=*/true);
  if (!root) return std::unexpected(root.error());
  const fs::path pack = root->path() / slug;
  struct stat existing {};
  // An early look that can give a precise reason. The no-replace rename in publish_temp_dir has
  // the final say, and also meets what this misses: an entry made in the meantime, or a dangling
  // link, on which this call fails.
  if (::fstatat(root->fd(), slug.c_str(), &existing, 0) == 0) {
    return std::unexpected(existing_pack_error(pack, slug, team));
  }

  const std::string staging_name = fresh_name(kCreatePrefix);
  // Armed before the folder exists, so that every failure from here on cleans up, including one
  // halfway through create_staging_dir.
  TempPackGuard guard(*root, staging_name);
  auto staging = create_staging_dir(*root, staging_name);
  if (!staging) return std::unexpected(staging.error());
  if (auto written = write_pack_file(staging->fd.get(), std::string(kSkillFile), request.content); !written) {
    return std::unexpected(io_managed(written.error()));
  }
  if (auto patched = apply_patch_files(*staging, *files); !patched) return std::unexpected(patched.error());
  // Reads back the SKILL.md in the staging folder, since the files were applied after it was
  // written.
  if (auto verified = verify_final_skill_md(staging->path, slug); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto limits = validate_pack_tree_limits(staging->path); !limits) return std::unexpected(limits.error());
  // Taken before the rename, so a digest that cannot be computed leaves nothing published.
  auto digest = pack_digest(staging->path);
  if (!digest) return std::unexpected(digest.error());
  if (auto published = publish_temp_dir(*root, staging_name, slug); !published) {
    return std::unexpected(published.error());
  }
  guard.disarm();

  ManageSkillResponse response = answer(home, slug, /*created=*/true, std::move(*digest));
  const auto parsed = quorval::types::skill_frontmatter::parse_frontmatter(request.content);
  // An empty body only warns: the pack is already in place and the create still succeeds.
  if (text::trim(parsed.body).empty()) response.warnings.emplace_back("SKILL.md body is empty");
  return response;
}

// Refusals come in this order: a bad request, a missing pack, a link, a built-in skill, team
// ownership, a stale digest.
SkillResult<ManageSkillResponse> update_pack(const fs::path& home, const UpdatePackRequest& request,
                                             const ClaimedTeamContext& team) {
  const std::string& slug = request.slug;
  if (auto checked = check_slug(slug); !checked) return std::unexpected(checked.error());
  // Without new content there is nothing to check yet; replace_pack verifies whichever SKILL.md
  // ends up in the staging copy.
  if (!request.content.empty()) {
    if (auto checked = validate_strict_frontmatter(request.content, slug); !checked) {
      return std::unexpected(checked.error());
    }
    if (request.content.size() > kMaxFileBytes) {
      return fail(Code::SkillPackTooLarge, "SKILL.md exceeds size limit");
    }
  }
  if (request.content.empty() && request.files.empty() && request.delete_files.empty()) {
    return fail(Code::InvalidSkillFilePath, "update requires at least one of content, files, or deleteFiles");
  }
  // Sums only what the request brings. Files already in the pack are counted by the tree check in
  // replace_pack.
  auto files = check_files(request.files, request.content.size());
  if (!files) return std::unexpected(files.error());

  // Asked before the root is opened, so that a missing skills folder answers SkillNotFound and not
  // the SkillWriteFailed that open() would give.
  if (!is_folder(SkillsRoot::location(home) / slug)) {
    return fail(Code::SkillNotFound, "skill " + slug + " not found");
  }
  auto root = SkillsRoot::open(home, /*create=*/false);
  if (!root) return std::unexpected(root.error());
  const fs::path pack = root->path() / slug;
  if (auto checked = reject_symlink(pack); !checked) return std::unexpected(checked.error());
  if (is_inherent_skill(slug)) return fail(Code::BuiltinSkillReadOnly, "built-in skills are read-only");
  if (auto checked = team.check_update(slug); !checked) return std::unexpected(checked.error());
  // The digest is computed from the live folder now, so one from an earlier answer passes as long
  // as the pack's digest is still the same.
  if (request.expected_digest && !request.expected_digest->empty()) {
    auto live = pack_digest(pack);
    if (!live) return std::unexpected(live.error());
    if (*live != *request.expected_digest) {
      return fail(Code::SkillChanged, "skill digest does not match expectedDigest");
    }
  }

  // The delete paths go on as given; apply_delete_files normalises them, so a bad one fails in
  // staging with the live pack untouched.
  PackChange change{request.content, std::move(*files), request.delete_files};
  auto digest = replace_pack(*root, slug, kUpdatePrefix, change);
  if (!digest) return std::unexpected(digest.error());
  return answer(home, slug, /*created=*/false, std::move(*digest));
}

// Takes no team context because reading is not restricted: built-in and team-managed packs are
// answered too. The digest can serve as the expected_digest of a later update.
SkillResult<ManageSkillResponse> get_pack(const fs::path& home, std::string_view slug) {
  if (auto checked = check_slug(slug); !checked) return std::unexpected(checked.error());
  if (!is_folder(SkillsRoot::location(home) / slug)) {
    return fail(Code::SkillNotFound, "skill " + std::string(slug) + " not found");
  }
  auto root = SkillsRoot::open(home, /*create=*/false);
  if (!root) return std::unexpected(root.error());
  const fs::path pack = root->path() / slug;
  if (auto checked = reject_symlink(pack); !checked) return std::unexpected(checked.error());
  auto digest = pack_digest(pack);
  if (!digest) return std::unexpected(digest.error());
  return answer(home, slug, /*created=*/false, std::move(*digest));
}

}  // namespace keshd::workspace::managed_skill_writer
