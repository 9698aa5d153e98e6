/*
 * Shows, reads and updates the installed working copy of a team skill. Each entry point first
 * checks the row and its slug, then that the folder exists, then opens the skills root and the
 * draft and reads the install record, which decides whether the copy belongs to the team. Viewing
 * returns a digest that an update must send back, so a change made in between is noticed. Updating
 * finishes its checks and decodes its input before replace_pack runs, then works out the state
 * again from the new folder.
 */
#include "workspace/team_skill_draft/drafts.hpp"

#include <sys/stat.h>

#include <limits>

#include "core/text.hpp"
#include "quorval/fileio/at.hpp"
#include "workspace/managed_skill_writer/replace.hpp"
#include "workspace/managed_skill_writer/skills_root.hpp"
#include "workspace/team_skill_draft/chunk.hpp"
#include "workspace/team_skill_draft/draft_files.hpp"
#include "workspace/team_skill_draft/listing.hpp"
#include "workspace/team_skill_draft/state.hpp"
#include "workspace/team_skill_draft/view_budget.hpp"

namespace keshd::workspace::team_skill_draft {
namespace {

namespace fs = std::filesystem;
namespace mw = managed_skill_writer;
namespace at = quorval::fileio::at;
using Code = mw::ManagedSkillErrorCode;
using mw::ManagedSkillError;

constexpr std::string_view kDraftPrefix = ".quorval-draft-";
constexpr std::string_view kMetadataDir = ".dunmire";

std::unexpected<ManagedSkillError> system_failure(int error) {
  return std::unexpected(mw::io_managed({error, std::system_category()}));
}

// stat follows links, so a link to a folder passes here and is refused later by open_draft; this
// test only tells a missing copy from one that is there.
bool is_folder(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The slug names one folder of the skills root, so it must be one plain
// path component.
SkillResult<void> check_folder_name(std::string_view slug) {
  // Each case would name something other than one folder in the root: ".." is its parent, "a/b"
  // has two components, and a NUL would end the C path early.
  if (slug.empty() || slug == "." || slug == ".." || slug.find('/') != std::string_view::npos ||
      slug.find('\0') != std::string_view::npos) {
    return fail(Code::InvalidSkillSlug, "invalid slug " + text::debug_quoted(slug));
  }
  return {};
}

// Has to pass before the slug is joined to a path, since the row's slug is not checked elsewhere
// here.
SkillResult<void> check_installed(const TeamSkillRow& row) {
  if (!row.installed) {
    return fail(Code::SkillNotFound, "team skill " + row.slug + " is not installed for this agent");
  }
  return check_folder_name(row.slug);
}

// The root stays open beside the draft because an update hands it to replace_pack and reopens the
// folder through it.
struct OpenedDraft {
  mw::SkillsRoot root;
  OpenDir dir;
};

// The skills root (confined to the home folder) and the draft folder in it,
// refused when it is a link.
SkillResult<OpenedDraft> open_draft(const fs::path& home, const std::string& slug) {
  auto root = mw::SkillsRoot::open(home, /*create=*/false);
  if (!root) return std::unexpected(root.error());
  auto dir = mw::open_pack_dir(*root, slug);
  if (!dir) return std::unexpected(dir.error());
  return OpenedDraft{std::move(*root), std::move(*dir)};
}

// The size of the open file; not found for anything but a regular file.
std::optional<std::uint64_t> regular_size(int fd) {
  struct stat status {};
  // Asks the open descriptor, not a path, so the size belongs to the very file that is then read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// When a warning is set, content stays empty.
struct SkillMd {
  std::string content;
  std::optional<std::string> warning;
};

// SKILL.md inlined up to the response budget, else a warning.
SkillResult<SkillMd> read_skill_md(const OpenDir& draft) {
  auto file = open_in_draft(draft, mw::kSkillFile);
  if (!file) return std::unexpected(file.error());
  // A draft without SKILL.md is an error here, unlike in skill_md_size, which counts it as 0.
  if (!*file) return system_failure(ENOENT);
  const auto size = regular_size((*file)->get());
  if (!size) return fail(Code::SkillWriteFailed, "SKILL.md is not a regular file");
  SkillMd result;
  // Tested before the budget, so a file over both limits gets the warning that publishing will be
  // rejected.
  if (*size > mw::kMaxFileBytes) {
    result.warning = "SKILL.md exceeds size limit (" + std::to_string(*size) + " bytes > " +
                     std::to_string(mw::kMaxFileBytes) +
                     "); publish will be rejected. Use read_draft_file with path " +
                     std::string(mw::kSkillFile);
  } else if (*size > kResponseBudget) {
    result.warning = skill_md_budget_warning(*size);
  } else {
    auto text = at::read_regular((*file)->get(), kResponseBudget);
    if (!text) return std::unexpected(mw::io_managed(text.error()));
    if (!quorval::types::text::is_valid_utf8(*text)) {
      return fail(Code::SkillWriteFailed, "stream did not contain valid UTF-8");
    }
    result.content = std::move(*text);
  }
  return result;
}

// Any failure counts as 0 bytes, since the size only feeds a total and should not fail the view.
std::uint64_t skill_md_size(const OpenDir& draft) {
  auto file = open_in_draft(draft, mw::kSkillFile);
  if (!file || !*file) return 0;
  return regular_size((*file)->get()).value_or(0);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, as an unsigned sum would wrap: with a at the maximum less 1 and b = 5,
  // only 1 is left, so the maximum is returned.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

SkillResult<std::string> normalize_draft_read_path(std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  std::string rel;
  if (trimmed == mw::kSkillFile) {
    rel = std::string(mw::kSkillFile);
  } else {
    auto normalized = mw::normalize_pack_rel_path(trimmed);
    if (!normalized) return normalized;
    rel = std::move(*normalized);
  }
  // Tested on the path that will be opened, after normalising. The slash is part of the prefix, so
  // ".dunmire/origin.json" is refused while ".dunmire-notes" is not.
  if (rel == kMetadataDir || rel.starts_with(std::string(kMetadataDir) + "/")) {
    return fail(Code::InvalidSkillFilePath, "origin metadata is not readable via read_draft_file");
  }
  return rel;
}

}  // namespace

fs::path effective_team_skill_dir(std::string_view slug, const fs::path& home) {
  return mw::SkillsRoot::location(home) / slug;
}

SkillResult<TeamSkillDraftView> get_team_skill_draft(const fs::path& home, std::string_view team_id,
                                                     const TeamSkillRow& row) {
  if (auto checked = check_installed(row); !checked) return std::unexpected(checked.error());
  const std::int64_t latest = effective_latest(row.latest_version);
  // Answered before open_draft so that an absent folder is a state the caller can show, not an
  // error.
  if (!is_folder(effective_team_skill_dir(row.slug, home))) {
    return empty_draft_view(row.slug, DraftState::Missing, 0, latest);
  }
  auto draft = open_draft(home, row.slug);
  if (!draft) return std::unexpected(draft.error());
  const OpenDir& dir = draft->dir;

  const auto origin = read_draft_origin(dir);
  const DraftState state = compute_state_for_team(origin, inspect_draft(dir.path, origin), latest, team_id);
  // These states return no content. The code below uses origin without testing it, so
  // compute_state_for_team must give one of these two whenever there is no install record.
  if (state == DraftState::Missing || state == DraftState::Foreign) {
    return empty_draft_view(row.slug, state, lenient_base_version(origin), latest);
  }
  // Strict, unlike lenient_base_version above: an installed version that does not parse fails the
  // whole view.
  auto base = parse_base_version(origin->installed_version);
  if (!base) return std::unexpected(base.error());
  // Taken before the files are read. If one changes in between, the view carries the older digest
  // and an update based on it is refused; the other way round, an edit the client never saw could
  // be overwritten.
  auto digest = mw::pack_digest(dir.path);
  if (!digest) return std::unexpected(digest.error());
  auto skill_md = read_skill_md(dir);
  if (!skill_md) return std::unexpected(skill_md.error());
  auto listing = list_pack_files(dir.path);
  if (!listing) return std::unexpected(listing.error());

  TeamSkillDraftView view;
  view.warnings = std::move(listing->warnings);
  if (skill_md->warning) view.warnings.push_back(*skill_md->warning);
  // Breaking the limits is only a warning, so the draft can still be viewed and cut down.
  if (auto limits = mw::validate_pack_tree_limits(dir.path); !limits) {
    view.warnings.push_back("this draft cannot be published: " + limits.error().message);
  }
  view.slug = row.slug;
  view.base_version = *base;
  view.latest_version = latest;
  view.state = state;
  view.digest = std::move(*digest);
  view.content = std::move(skill_md->content);
  // The listing leaves SKILL.md out, so it is added here to the count and below to the bytes.
  view.file_count = listing->entries.size() + 1;
  view.files = std::move(listing->entries);
  view.ignored_count = listing->excluded;
  view.total_bytes = saturating_add(listing->total_bytes, skill_md_size(dir));
  // Depends on the wording of the warning: changing "response budget" in skill_md_budget_warning
  // would change this flag.
  if (skill_md->warning && skill_md->warning->find("response budget") != std::string::npos)
    view.truncated = true;
  return fit_draft_view(std::move(view));
}

SkillResult<DraftFileRead> read_team_skill_draft_file(const fs::path& home, std::string_view team_id,
                                                      const TeamSkillRow& row, std::string_view path,
                                                      std::uint64_t offset,
                                                      std::optional<std::uint64_t> limit) {
  if (auto checked = check_installed(row); !checked) return std::unexpected(checked.error());
  if (!is_folder(effective_team_skill_dir(row.slug, home))) {
    return fail(Code::SkillNotFound, "team skill " + row.slug + " working copy is missing");
  }
  auto draft = open_draft(home, row.slug);
  if (!draft) return std::unexpected(draft.error());
  const OpenDir& dir = draft->dir;
  const auto origin = read_draft_origin(dir);
  if (!origin) return fail(Code::SkillNotFound, "team skill " + row.slug + " has no install record");
  if (!belongs_to_team(*origin, team_id)) {
    return fail(Code::InvalidSkillFilePath, "skill " + row.slug + " is not this team's working copy");
  }
  auto rel = normalize_draft_read_path(path);
  if (!rel) return std::unexpected(rel.error());

  auto file = open_in_draft(dir, *rel);
  if (!file) return std::unexpected(file.error());
  // A missing entry and one that is no regular file, such as a folder, get the same answer.
  if (!*file || !regular_size((*file)->get())) {
    return fail(Code::SkillNotFound, "file " + *rel + " not found in draft");
  }
  auto bytes = at::read_regular((*file)->get(), kMaxReadFileBytes);
  if (!bytes) return std::unexpected(mw::io_managed(bytes.error()));

  DraftFileRead read;
  read.path = *rel;
  read.size = bytes->size();
  // Covers the whole file, not the chunk, so a client reading in several calls can see from a
  // changed digest that its pieces do not fit together.
  read.digest = sha256_hex(*bytes);
  if (!quorval::types::text::is_valid_utf8(*bytes)) {
    read.offset = 0;
    // Marked complete, with offset 0 whatever was asked, so that a client does not go on asking
    // for chunks that never hold content.
    read.complete = true;
    read.encoding = "binary";
    read.omitted = "binary";
    read.warnings.emplace_back("binary files are not inlined; inspect them on disk");
    return read;
  }
  // No limit and a limit of 0 both mean the default; a larger one is cut to kMaxChunkBytes.
  const std::size_t max = limit && *limit > 0
                              ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kMaxChunkBytes))
                              : kDefaultChunkBytes;
  // Keeps a 64-bit offset from wrapping where size_t is narrower. An offset past the end gives an
  // empty, complete chunk.
  const std::size_t start =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset, std::numeric_limits<std::size_t>::max()));
  const Chunk chunk = utf8_chunk(*bytes, start, max);
  read.content = bytes->substr(chunk.start, chunk.end - chunk.start);
  read.offset = offset;
  read.complete = chunk.complete;
  // The end is a character start, so sending it back continues without gap or overlap: "aé" with
  // limit 2 gives "a" and next offset 1, then "é".
  if (!chunk.complete) read.next_offset = chunk.end;
  return read;
}

SkillResult<TeamSkillDraftUpdateResult> update_team_skill_draft(const fs::path& home,
                                                                std::string_view team_id,
                                                                const TeamSkillRow& row,
                                                                const mw::UpdatePackRequest& request) {
  if (request.slug != row.slug) return fail(Code::InvalidSkillSlug, "slug in body must match URL slug");
  if (auto checked = check_installed(row); !checked) return std::unexpected(checked.error());
  const std::string& slug = row.slug;
  if (!is_folder(effective_team_skill_dir(slug, home))) {
    return fail(Code::SkillNotFound, "team skill " + slug + " working copy is missing");
  }
  auto draft = open_draft(home, slug);
  if (!draft) return std::unexpected(draft.error());
  const auto origin = read_draft_origin(draft->dir);
  if (!origin) return fail(Code::SkillNotFound, "team skill " + slug + " has no install record");
  if (origin->registry != "team") {
    return fail(Code::InvalidSkillFilePath, "skill " + slug + " belongs to another registry");
  }
  // A record that names no team is accepted; only a different team is refused.
  if (origin->team_id && *origin->team_id != team_id) {
    return fail(Code::InvalidSkillFilePath, "skill " + slug + " belongs to another team");
  }
  if (origin->slug != request.slug) {
    return fail(Code::InvalidSkillFilePath, "origin slug does not match requested slug");
  }
  if (!origin->files) return fail(Code::SkillNotFound, "team skill " + slug + " has no install baseline");
  // Needed only for the result, but parsed now so that a bad version stops the call before
  // anything is written.
  auto base = parse_base_version(origin->installed_version);
  if (!base) return std::unexpected(base.error());
  if (!request.expected_digest || request.expected_digest->empty()) {
    return fail(Code::SkillChanged, "expectedDigest is required — call get_draft first");
  }
  // Compares the folder as it is now with what the client last saw; a mismatch means it changed
  // since, and the client has to fetch the draft again.
  auto live = mw::pack_digest(draft->dir.path);
  if (!live) return std::unexpected(live.error());
  if (*live != *request.expected_digest) {
    return fail(Code::SkillChanged, "skill digest does not match expectedDigest");
  }
  if (request.content.empty() && request.files.empty() && request.delete_files.empty()) {
    return fail(Code::InvalidSkillFilePath,
                "update_draft requires at least one of content, files, or deleteFiles");
  }

  mw::PackChange change{request.content, {}, request.delete_files};
  // Every path and content is checked before the first write, so a bad third file leaves the first
  // two unwritten as well.
  for (const mw::PackFileInput& input : request.files) {
    auto rel = mw::normalize_pack_rel_path(input.path);
    if (!rel) return std::unexpected(rel.error());
    auto bytes = mw::decode_pack_file(input);
    if (!bytes) return std::unexpected(bytes.error());
    change.files.emplace_back(std::move(*rel), std::move(*bytes));
  }
  auto digest = mw::replace_pack(draft->root, slug, kDraftPrefix, change);
  if (!digest) return std::unexpected(digest.error());

  const std::int64_t latest = effective_latest(row.latest_version);
  // The folder is opened anew, as draft->dir was opened before the replacement. By now the change
  // is made, so a failure to reopen does not fail the call but leaves the state at Missing.
  DraftState state = DraftState::Missing;
  if (auto changed = mw::open_pack_dir(draft->root, slug)) {
    const auto new_origin = read_draft_origin(*changed);
    state = compute_state_for_team(new_origin, inspect_draft(changed->path, new_origin), latest, team_id);
  }
  TeamSkillDraftUpdateResult result;
  result.state = state;
  result.base_version = *base;
  result.runtime_activation = mw::RuntimeActivation::NextStart;
  result.publish_required = true;
  result.digest = std::move(*digest);
  return result;
}

}  // namespace keshd::workspace::team_skill_draft
