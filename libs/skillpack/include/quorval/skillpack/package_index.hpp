#pragma once

// Which files of a pack folder belong to the pack: the ignore rules of
// ".quorvalignore" (gitignore syntax) over a few defaults, the walk that
// sorts every regular file into the pack or out of it, and the limits a pack
// must meet to be published.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack {
class GitignoreRules;
}

namespace quorval::skillpack::package_index {

inline constexpr std::string_view kIgnoreFileName = ".quorvalignore";
inline constexpr std::string_view kMetadataDirName = ".dunmire";
inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::uint64_t kMaxFiles = 500;
inline constexpr std::uint64_t kMaxFileBytes = 5'242'880;
inline constexpr std::uint64_t kMaxPackBytes = 26'214'400;

// The compiled ignore rules of one pack folder, matched without regard to
// ASCII letter case.
class PackIgnore {
 public:
  // The default rules plus the pack's ".quorvalignore" when it is a regular
  // file (or a link to one). Unreadable files and bad lines are dropped.
  static PackIgnore load(const std::filesystem::path& root);

  PackIgnore(PackIgnore&&) noexcept;
  PackIgnore& operator=(PackIgnore&&) noexcept;
  ~PackIgnore();

  // The path itself decides first, then its parent folders from the nearest
  // up; "SKILL.md" and ".quorvalignore" at the root are never ignored.
  bool is_ignored(std::string_view path, bool is_dir) const;

 private:
  explicit PackIgnore(std::unique_ptr<GitignoreRules> rules);
  std::unique_ptr<GitignoreRules> rules_;
};

// A symbolic link found inside a pack; such a pack cannot be published.
struct PackagePathError {
  std::string path;
  bool operator==(const PackagePathError&) const = default;
};

struct PackageIndex {
  std::vector<std::string> files;               // sorted
  std::vector<std::string> ignored;             // sorted
  std::vector<PackagePathError> unpublishable;  // in walk order
};

std::expected<PackageIndex, IoError> build_package_index(const std::filesystem::path& root);

struct TooManyFiles {
  std::uint64_t count = 0;
};
struct FileTooLarge {
  std::string path;
  std::uint64_t size = 0;
};
struct PackTooLarge {
  std::uint64_t total = 0;  // bytes counted up to the file that went over
};
using PackLimitError = std::variant<TooManyFiles, FileTooLarge, PackTooLarge>;

// "skill pack has 501 files (limit 500)" and its siblings.
std::string to_string(const PackLimitError& error);

// The total size of the listed regular files, or the first limit broken.
std::expected<std::uint64_t, PackLimitError> check_publish_limits(const std::filesystem::path& root,
                                                                  const std::vector<std::string>& paths);

}  // namespace quorval::skillpack::package_index
