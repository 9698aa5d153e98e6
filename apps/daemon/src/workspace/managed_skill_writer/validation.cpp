/*
 * Checks the pieces of a skill pack in memory and on disk, and reports the first broken rule as an
 * error code with a message. The text checks need only their arguments, while the tree checks read
 * the pack folder as it stands at the time of the call. verify_final_skill_md reads the stored
 * SKILL.md and hands it to the same front matter check that takes text directly. The tree check
 * looks for links first and builds the package index only afterwards, because the count and size
 * limits apply to indexed files. No state is kept between calls.
 */
#include "workspace/managed_skill_writer/validation.hpp"

#include <sys/stat.h>

#include <vector>

#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/skillpack/manifest.hpp"
#include "quorval/skillpack/package_index.hpp"
#include "quorval/skillpack/slug.hpp"
#include "quorval/types/skill_frontmatter.hpp"
#include "workspace/managed_skill_writer/base64.hpp"

namespace keshd::workspace::managed_skill_writer {
namespace {

namespace fs = std::filesystem;
using Code = ManagedSkillErrorCode;

// The cast matters where char is signed: a byte such as 0xC3 would be negative there, compare
// below 0x80 and pass as ASCII.
bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The components of a relative path split at "/", with empty and "."
// components dropped; nullopt for a leading "/" or a ".." component.
std::optional<std::vector<std::string_view>> split_components(std::string_view path) {
  // Must be tested before the loop, which drops empty components and would turn "/etc/x" into the
  // relative "etc/x".
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // After the last separator the rest is empty and the loop ends, so "docs/" gives just "docs".
    // The collected views point into the caller's text and are valid only as long as it is.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.push_back(part);
  }
  return names;
}

}  // namespace

bool is_valid_slug(std::string_view slug) {
  if (!is_ascii(slug)) return quorval::skillpack::slug::skill_slug_is_publishable(slug);
  // The empty test comes first because front() and back() must not be called on an empty view.
  if (slug.empty() || !is_lower(slug.front()) || slug.back() == '-') return false;
  char previous = '\0';
  for (const char c : slug) {
    if (!is_lower(c) && !is_digit(c) && c != '-') return false;
    // Looking one character back is enough: "a-1" passes, while "a--b" fails at its second hyphen.
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

SkillResult<std::string> normalize_pack_rel_path(std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return fail(Code::InvalidSkillFilePath, "pack file path must not be empty");
  if (trimmed.find('\\') != std::string_view::npos) {
    return fail(Code::InvalidSkillFilePath, "pack file paths must use forward slashes");
  }
  // A NUL byte would cut the name short in every system call ("..\0x" would
  // become ".."), so such a path is as unsafe as one holding "..".
  const auto names = trimmed.find('\0') == std::string_view::npos ? split_components(trimmed) : std::nullopt;
  if (!names) return fail(Code::InvalidSkillFilePath, "unsafe pack path " + text::debug_quoted(path));
  // Reached by text such as "." or "./", which is not empty but has no component left after
  // splitting.
  if (names->empty()) return fail(Code::InvalidSkillFilePath, "pack file path must not be empty");
  // Compared after splitting, so "./SKILL.md" is refused too, while "docs/SKILL.md" has two
  // components and is allowed.
  if (names->size() == 1 && names->front() == kSkillFile) {
    return fail(Code::InvalidSkillFilePath, "pack files must not overwrite SKILL.md; pass it as content");
  }
  std::string joined;
  for (const std::string_view name : *names) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

// A missing encoding counts as "utf8", whose content is returned unchanged, outer whitespace
// included. Only base64 text is trimmed, before decoding.
SkillResult<std::string> decode_pack_file(const PackFileInput& file) {
  const std::string encoding = file.encoding.value_or("utf8");
  if (encoding == "utf8") return file.content;
  if (encoding == "base64") {
    auto decoded = base64::decode(text::trim(file.content));
    if (!decoded) return fail(Code::InvalidSkillFilePath, "invalid base64 file content: " + decoded.error());
    return std::move(*decoded);
  }
  return fail(Code::InvalidSkillFilePath,
              "unsupported file encoding " + text::debug_quoted(encoding) + "; use utf8 or base64");
}

SkillResult<void> validate_strict_frontmatter(std::string_view skill_md, std::string_view slug) {
  const auto parsed = quorval::types::skill_frontmatter::parse_frontmatter(skill_md);
  if (!parsed.has_frontmatter) {
    return fail(Code::InvalidSkillFrontmatter, "SKILL.md must begin with a closed YAML frontmatter block");
  }
  const auto name = parsed.string("name");
  if (!name) return fail(Code::InvalidSkillFrontmatter, "frontmatter must include a non-empty name");
  // The name must equal the slug byte for byte; case is not folded.
  if (*name != slug) {
    return fail(Code::InvalidSkillFrontmatter, "frontmatter name " + text::debug_quoted(*name) +
                                                   " must match slug " + text::debug_quoted(slug));
  }
  if (!parsed.string("description")) {
    return fail(Code::InvalidSkillFrontmatter, "frontmatter must include a non-empty description");
  }
  return {};
}

// A failed read gives SkillWriteFailed, while a file that was read but breaks the rule gives
// InvalidSkillFrontmatter, so callers can tell the two apart.
SkillResult<void> verify_final_skill_md(const fs::path& pack, std::string_view slug) {
  const auto content = quorval::fileio::read_text(pack / kSkillFile, {.follow_symlink = false});
  if (!content) return fail(Code::SkillWriteFailed, content.error().message());
  return validate_strict_frontmatter(*content, slug);
}

SkillResult<void> reject_symlink(const fs::path& path) {
  struct stat status {};
  // lstat describes the link itself; stat would report the link's target, and S_ISLNK would never
  // be true.
  if (::lstat(path.c_str(), &status) != 0) return {};
  if (S_ISLNK(status.st_mode)) {
    return fail(Code::InvalidSkillFilePath,
                "symlinks are not allowed in skill packs: " + text::path_text(path));
  }
  return {};
}

SkillResult<void> validate_pack_tree_limits(const fs::path& pack) {
  // Has to precede is_directory, which follows links and would accept a link to a folder as the
  // pack root.
  if (auto checked = reject_symlink(pack); !checked) return checked;
  std::error_code error;
  if (!fs::is_directory(pack, error)) return fail(Code::SkillWriteFailed, "pack root is not a directory");

  // The walk follows no link and skips what it cannot read.
  fs::recursive_directory_iterator walk(pack, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path& entry = walk->path();
    if (auto checked = reject_symlink(entry); !checked) return checked;
    // Computed from the path text alone, without the disk: for the entry "<pack>/docs/a.md" it is
    // "docs/a.md".
    const fs::path relative = entry.lexically_relative(pack);
    if (relative.empty() || *relative.begin() == "..") {
      return fail(Code::InvalidSkillFilePath, "pack path escapes skill root");
    }
  }

  auto index = quorval::skillpack::package_index::build_package_index(pack);
  if (!index) return fail(Code::SkillWriteFailed, index.error().message);
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (const std::string& path : index->files) {
    // Counted before comparing, so the 500th file still passes and the 501st fails.
    if (++count > kMaxPackFiles) return fail(Code::SkillPackTooLarge, "skill pack exceeds file count limit");
    struct stat status {};
    const fs::path file = pack / path;
    if (::stat(file.c_str(), &status) != 0)
      return std::unexpected(io_managed({errno, std::system_category()}));
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > kMaxFileBytes) return fail(Code::SkillPackTooLarge, "file " + path + " exceeds size limit");
    total += size;
    // Five files of 5,242,880 bytes make exactly 26,214,400 and pass; one more byte fails. The sum
    // cannot overflow, as each size is capped first and the loop stops once the total is over the
    // limit.
    if (total > kMaxPackBytes) return fail(Code::SkillPackTooLarge, "skill pack exceeds total size limit");
  }
  return {};
}

SkillResult<std::string> pack_digest(const fs::path& pack) {
  auto digest = quorval::skillpack::manifest::package_digest(pack);
  if (!digest) return fail(Code::SkillWriteFailed, "manifest: " + digest.error().message);
  // The move avoids a copy, since a dereferenced expected is not moved from implicitly on return.
  return std::move(*digest);
}

}  // namespace keshd::workspace::managed_skill_writer
