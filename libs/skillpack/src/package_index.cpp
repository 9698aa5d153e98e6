/*
 * Decides which files of a skill folder belong to the package and whether they fit the publish
 * limits. PackIgnore joins built-in rules with the folder's own ignore file, and Walker uses it to
 * sort each regular file into the published or the ignored list. Symlinks go to a third list.
 * Paths are kept in manifest form, relative to the root and separated by "/", while the walk
 * itself uses the names found on disk.
 */
#include "quorval/skillpack/package_index.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "gitignore.hpp"
#include "path_text.hpp"
#include "posix_file.hpp"
#include "quorval/fileio/read.hpp"

namespace quorval::skillpack::package_index {
namespace {

namespace fs = std::filesystem;

// Added before the folder's own rules. The last matching rule wins, so an ignore file can bring
// one back with a line such as "!Thumbs.db".
constexpr std::array<std::string_view, 5> kDefaultRules = {".DS_Store", "._*", "Thumbs.db", "desktop.ini",
                                                           "__MACOSX/"};

// An empty parent is the root: ("", "a") gives "a" without a leading slash, and ("a", "b") gives
// "a/b".
std::string join_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string joined(parent);
  joined += '/';
  joined += name;
  return joined;
}

// Holds references only, so the rules and the index must outlive it. The whole recursion adds to
// the one index.
class Walker {
 public:
  Walker(const PackIgnore& ignore, PackageIndex& index) : ignore_(ignore), index_(index) {}

  // Lists `dir` (whose manifest path is `rel`, empty at the root) and sorts
  // its entries into the index.
  std::expected<void, IoError> walk(const fs::path& dir, const std::string& rel) {
    return for_each_entry(dir, [&](const DirEntry& entry) -> std::expected<void, IoError> {
      // The manifest path may differ from the name on disk, because manifest_name replaces bytes.
      // Descending therefore uses entry.name, never this path.
      const std::string path = join_path(rel, manifest_name(entry.name));
      switch (entry.type) {
        case EntryType::Directory:
          // Skipped at the root only; a deeper folder of the same name is walked like others.
          if (rel.empty() && entry.name == kMetadataDirName) return {};
          if (ignore_.is_ignored(path, true)) return collect_ignored(dir / entry.name, path);
          return walk(dir / entry.name, path);
        case EntryType::Symlink:
          // Recorded without asking the ignore rules, so a symlink that matches a rule is listed
          // too.
          index_.unpublishable.push_back(PackagePathError{path});
          return {};
        case EntryType::Regular:
          (ignore_.is_ignored(path, false) ? index_.ignored : index_.files).push_back(path);
          return {};
        case EntryType::Other:
          return {};
      }
      return {};
    });
  }

  // Everything below an ignored folder is ignored; no rule can bring a file
  // back from inside it.
  std::expected<void, IoError> collect_ignored(const fs::path& dir, const std::string& rel) {
    return for_each_entry(dir, [&](const DirEntry& entry) -> std::expected<void, IoError> {
      const std::string path = join_path(rel, manifest_name(entry.name));
      switch (entry.type) {
        case EntryType::Directory:
          return collect_ignored(dir / entry.name, path);
        case EntryType::Symlink:
          index_.unpublishable.push_back(PackagePathError{path});
          return {};
        case EntryType::Regular:
          index_.ignored.push_back(path);
          return {};
        case EntryType::Other:
          return {};
      }
      return {};
    });
  }

 private:
  const PackIgnore& ignore_;
  PackageIndex& index_;
};

}  // namespace

// These members are defined here because unique_ptr needs the complete GitignoreRules type to
// destroy it, and gitignore.hpp supplies that.
PackIgnore::PackIgnore(std::unique_ptr<GitignoreRules> rules) : rules_(std::move(rules)) {}
PackIgnore::PackIgnore(PackIgnore&&) noexcept = default;
PackIgnore& PackIgnore::operator=(PackIgnore&&) noexcept = default;
PackIgnore::~PackIgnore() = default;

// Without a regular, readable ignore file the built-in rules stand alone; that is not an error.
PackIgnore PackIgnore::load(const fs::path& root) {
  auto rules = std::make_unique<GitignoreRules>(/*casefold=*/true);
  for (const std::string_view rule : kDefaultRules)
    rules->add_line(rule);
  const fs::path ignore_file = root / kIgnoreFileName;
  const auto metadata = stat_path(ignore_file);
  if (metadata && S_ISREG(metadata->st_mode)) {
    if (auto content = fileio::read_file(ignore_file)) rules->add_file_content(*content);
  }
  return PackIgnore(std::move(rules));
}

// A rule for the path itself beats rules for its parents, and a nearer parent beats a farther one.
// With the rule "build/", the file "build/x/a.txt" matches nothing itself, nor does "build/x", but
// "build" does, so it is ignored.
bool PackIgnore::is_ignored(std::string_view path, bool is_dir) const {
  // Full paths are compared, so only the two files at the root are exempt from the rules.
  if (path == kSkillFileName || path == kIgnoreFileName) return false;
  if (const RuleMatch own = rules_->match(path, is_dir); own != RuleMatch::None) {
    return own == RuleMatch::Ignore;
  }
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos;
       slash = path.rfind('/', slash - 1)) {
    const RuleMatch parent = rules_->match(path.substr(0, slash), true);
    if (parent != RuleMatch::None) return parent == RuleMatch::Ignore;
    // Going on from 0 would make slash - 1 wrap to the largest value, and the search would start
    // again from the end.
    if (slash == 0) break;
  }
  return false;
}

std::expected<PackageIndex, IoError> build_package_index(const fs::path& root) {
  const PackIgnore ignore = PackIgnore::load(root);
  PackageIndex index;
  Walker walker(ignore, index);
  if (auto walked = walker.walk(root, ""); !walked) return std::unexpected(walked.error());
  // Sorting makes the lists independent of the order in which the folder is read. The order is by
  // byte, so "B" comes before "a".
  std::stable_sort(index.files.begin(), index.files.end());
  std::stable_sort(index.ignored.begin(), index.ignored.end());
  return index;
}

std::string to_string(const PackLimitError& error) {
  if (const auto* files = std::get_if<TooManyFiles>(&error)) {
    return "skill pack has " + std::to_string(files->count) + " files (limit " + std::to_string(kMaxFiles) +
           ")";
  }
  if (const auto* file = std::get_if<FileTooLarge>(&error)) {
    return "file " + file->path + " is " + std::to_string(file->size) + " bytes (limit " +
           std::to_string(kMaxFileBytes) + ")";
  }
  // The last case is taken for granted: std::get throws if another alternative is added without a
  // branch above.
  return "skill pack is " + std::to_string(std::get<PackTooLarge>(error).total) + " bytes (limit " +
         std::to_string(kMaxPackBytes) + ")";
}

// Returns the total size in bytes. A value equal to a limit still passes. Paths that are gone or
// not regular files add no bytes but do count towards the number of files.
std::expected<std::uint64_t, PackLimitError> check_publish_limits(const fs::path& root,
                                                                  const std::vector<std::string>& paths) {
  if (paths.size() > kMaxFiles) return std::unexpected(TooManyFiles{paths.size()});
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    const auto metadata = lstat_path(root / path);
    if (!metadata || !S_ISREG(metadata->st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(metadata->st_size);
    if (size > kMaxFileBytes) return std::unexpected(FileTooLarge{path, size});
    total += size;
    // Stops at the first file that crosses the limit, so the reported total covers the files up to
    // there, not the whole pack.
    if (total > kMaxPackBytes) return std::unexpected(PackTooLarge{total});
  }
  return total;
}

}  // namespace quorval::skillpack::package_index
